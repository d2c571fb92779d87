"""The identity platform's token and authorize endpoints, as request-handler methods.

The token endpoint takes the client's credentials from HTTP Basic (client_secret_basic: the
form-encoded id and secret, base64-encoded) or from the form (client_secret_post); a request that
carries both with different values is refused, as the client may use only one method."""

import base64
import binascii
import secrets
import time
import urllib.parse

from emu_wire import oauth_error

FORM = "application/x-www-form-urlencoded"


class IdentityRoutes:
    def client_credentials(self, field):
        """(client id, client secret, by Basic), or None after answering a malformed authentication."""
        auth = self.headers.get("Authorization") or ""
        if auth[:6].lower() != "basic ":
            return field("client_id"), field("client_secret"), False
        try:
            raw = base64.b64decode(auth[6:].strip(), validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            raw = ""
        cid, colon, secret = raw.partition(":")
        if not colon:
            self.respond(401, oauth_error("invalid_client", "The Basic credentials cannot be read."),
                         headers={"WWW-Authenticate": 'Basic realm="token"'})
            return None
        cid, secret = urllib.parse.unquote_plus(cid), urllib.parse.unquote_plus(secret)
        if field("client_id") not in ("", cid) or field("client_secret") not in ("", secret):
            self.respond(400, oauth_error("invalid_request", "The client authenticated both by HTTP Basic and in "
                                                             "the form, with different values."))
            return None
        return cid, secret, True

    def token(self, body):
        st = self.st
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != FORM:
            return self.respond(400, oauth_error("invalid_request", "The request body must be a form."))
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        field = lambda k: (form.get(k) or [""])[0]
        grant = field("grant_type")
        self.entry["grant_type"] = grant
        creds = self.client_credentials(field)
        if creds is None:
            return None
        client_id, client_secret, basic = creds
        if basic:
            self.entry["client_auth"] = "basic"
        if client_id != st.client_id:
            return self.respond(400, oauth_error("unauthorized_client",
                                                 "The client application is not registered with this tenant."))
        if client_secret != st.client_secret:
            return self.respond(401, oauth_error("invalid_client", "Invalid client secret provided."),
                                headers={"WWW-Authenticate": 'Basic realm="token"'} if basic else None)
        if grant == "refresh_token":
            return self.refresh_grant(field)
        if grant == "authorization_code":
            return self.code_grant(field)
        return self.respond(400, oauth_error("unsupported_grant_type", "The grant type is not supported."))

    def refresh_grant(self, field):
        st = self.st
        rt = field("refresh_token")
        if st.take_fault(("invalid_grant",), "token"):
            self.entry["fault"] = "invalid_grant"
            return self.respond(400, oauth_error(
                "invalid_grant", "The refresh token has been revoked by the emulator's invalid_grant switch."))
        with st.lock:
            known = rt in st.refresh_tokens
            if known and st.rotate:
                del st.refresh_tokens[rt]
            st.grants["refresh_token"] += 1
        if not known:
            return self.respond(400, oauth_error(
                "invalid_grant", "The provided refresh token is invalid, expired or revoked."))
        answer = st.issue(field("scope"))
        if not st.rotate:
            with st.lock:
                st.refresh_tokens.pop(answer["refresh_token"], None)
            answer["refresh_token"] = rt
        st.save()
        return self.respond(200, answer, headers={"Cache-Control": "no-store", "Pragma": "no-cache"})

    def code_grant(self, field):
        st = self.st
        with st.lock:
            entry = st.codes.pop(field("code"), None)
            st.grants["authorization_code"] += 1
        if not entry or entry[2] <= time.time():
            return self.respond(400, oauth_error("invalid_grant", "The authorization code is invalid or has expired."))
        if field("redirect_uri") != entry[0]:
            return self.respond(400, oauth_error("invalid_grant",
                                                 "The redirect_uri does not match the one of the authorization."))
        answer = st.issue(field("scope") or entry[1])
        st.save()
        return self.respond(200, answer, headers={"Cache-Control": "no-store"})

    def authorize(self, query):
        st = self.st
        field = lambda k: (query.get(k) or [""])[0]
        redirect = field("redirect_uri")
        host = urllib.parse.urlsplit(redirect).hostname or ""
        if field("client_id") != st.client_id:
            return self.respond(400, "unknown client_id\n", "text/plain")
        if not redirect.startswith("http://") or host not in ("localhost", "127.0.0.1", "::1"):
            return self.respond(400, "redirect_uri must be a loopback http URL\n", "text/plain")
        if field("response_type") != "code":
            return self.respond(400, "response_type must be code\n", "text/plain")
        code = "M.C5_" + secrets.token_urlsafe(32)
        st.add_code(code, (redirect, field("scope"), time.time() + 600))
        params = {"code": code}
        if field("state"):
            params["state"] = field("state")
        location = redirect + ("&" if "?" in redirect else "?") + urllib.parse.urlencode(params)
        return self.respond(302, b"", None, headers={"Location": location})
