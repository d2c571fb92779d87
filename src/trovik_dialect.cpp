// trovik_dialect - the Graph work of the operations: the authenticated call with one token renewal,
// folder listing with paging, stream URL resolution and settings validation.

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "trovik_internal.h"

// ---- authenticated call --------------------------------------------------------------------------------

int trovik_api_call(trovik_sess *s, const char *url, trovik_resp *r, int *rc_out, char *msg, size_t mn)
{
    // Return values: 0 means r holds an answer of whatever status, -1 means the transport failed,
    // and -2 means the renewal failed, with its code in *rc_out.
    const char *scope = trovik_scope_of(s->cfg);
    if (trovik_http(s->io, url, nullptr, nullptr, s->access, r, msg, mn) != 0)
        return -1;
    // Only a 401 on a cached token earns a second try. A freshly granted token that is refused
    // goes back to the caller as an ordinary 401 answer.
    if (r->code != 401 || !s->from_cache)
        return 0;

    // A cached token was refused: renew it once, preferring the newest refresh token of the key.
    trovik_resp_free(r);
    // This is a shallow copy made to swap one field for the grant. Its pointers still belong to
    // s->cfg and other owners, so live must not be freed.
    trovik_cfg live = *s->cfg;
    const char *kept = trovik_session_refresh_token(s->cfg, scope);
    live.refresh_token = (char *)(kept ? kept : s->rt ? s->rt : s->cfg->refresh_token);
    trovik_token t = {};
    int rc = trovik_grant(s->io, &live, scope, &t, msg, mn);
    if (rc != ZOREL_OK) {
        *rc_out = rc;
        return -2;
    }
    // The cache is updated before t's strings move into the session, so on failure t is still
    // whole and can be freed in one call.
    if (trovik_cache_put(s->cfg, scope, &t, (int64_t)time(nullptr)) != 0) {
        trovik_token_free(&t);
        *rc_out = ZOREL_E_PROTOCOL;
        snprintf(msg, mn, "out of memory");
        return -2;
    }
    // From here the session takes over t.access and t.refresh, and only t.scope is left to free.
    // When the grant brought no new refresh token, the configured one is copied so that s->rt
    // stays owned by the session.
    free(s->access);
    s->access = t.access;
    free(s->rt);
    s->rt = t.refresh ? t.refresh : trovik_strdup(s->cfg->refresh_token);
    free(t.scope);
    // With the flag cleared, a later 401 in this session cannot start another renewal, which
    // limits a long listing to one.
    s->from_cache = 0;
    if (!s->access || !s->rt) {
        *rc_out = ZOREL_E_PROTOCOL;
        snprintf(msg, mn, "out of memory");
        return -2;
    }
    return trovik_http(s->io, url, nullptr, nullptr, s->access, r, msg, mn) != 0 ? -1 : 0;
}

// ---- URLs of folders and items ------------------------------------------------------------------------

static constexpr size_t k_vpath_max = 2048;

// The drive path of sub below the base Path.
static int join_root(const trovik_cfg *c, const char *sub, trovik_buf *out)
{
    // The slash is put in front of the base Path here, while sub must bring its own. Path "Music"
    // with sub "/Live" gives "/Music/Live", and an empty sub gives "/Music".
    if (c->path && *c->path && (trovik_buf_add(out, "/", 1) != 0 || trovik_buf_adds(out, c->path) != 0))
        return -1;
    return sub && *sub ? trovik_buf_adds(out, sub) : 0;
}

// Hands back the code it was given, so a caller can set the message and return in one statement.
// trovik_do_list relies on this to report ZOREL_E_BUFFER where the other callers use
// ZOREL_E_PROTOCOL.
static int out_of_memory(int rc, char *msg, size_t mn)
{
    snprintf(msg, mn, "out of memory");
    return rc;
}

// service root + "/me/drive/root:" + the encoded drive path of sub + suffix.
static int drive_path_url(const trovik_cfg *c, const char *sub, const char *suffix, trovik_buf *u, char *msg,
                          size_t mn)
{
    trovik_buf dp = {};
    trovik_buf_guard release{&dp};
    if (join_root(c, sub, &dp) != 0)
        return out_of_memory(ZOREL_E_PROTOCOL, msg, mn);
    // The limit counts the joined path before encoding: 2048 bytes pass and 2049 do not. The
    // finished URL may be longer.
    if (dp.n > k_vpath_max) {
        snprintf(msg, mn, "the virtual path is longer than 2048 bytes");
        return ZOREL_E_NOTFOUND;
    }
    // The callers pass a non-empty base Path or a sub starting with a slash, so dp.p is set here.
    // Path "Music" with suffix ":/children" ends as "/me/drive/root:/Music:/children".
    if (trovik_buf_adds(u, trovik_graph_base()) != 0 || trovik_buf_adds(u, "/me/drive/root:") != 0 ||
        trovik_buf_addpath(u, dp.p) != 0 || trovik_buf_adds(u, suffix) != 0)
        return out_of_memory(ZOREL_E_PROTOCOL, msg, mn);
    return ZOREL_OK;
}

// The id is appended without encoding, so callers must run trovik_item_id_ok on it first. The base
// Path plays no part, because an id addresses the item directly.
static int item_id_url(const char *id, const char *suffix, trovik_buf *u, char *msg, size_t mn)
{
    if (trovik_buf_adds(u, trovik_graph_base()) != 0 || trovik_buf_adds(u, "/me/drive/items/") != 0 ||
        trovik_buf_adds(u, id) != 0 || trovik_buf_adds(u, suffix) != 0)
        return out_of_memory(ZOREL_E_PROTOCOL, msg, mn);
    return ZOREL_OK;
}

static int children_url(const trovik_cfg *c, const char *folder_id, trovik_buf *u, char *msg, size_t mn)
{
    // Null and empty both mean the base folder. Without a base Path that is the drive root, which
    // has its own address without the colon form.
    if (!folder_id || !*folder_id) {
        if (c->path && *c->path)
            return drive_path_url(c, "", ":/children", u, msg, mn);
        if (trovik_buf_adds(u, trovik_graph_base()) != 0 || trovik_buf_adds(u, "/me/drive/root/children") != 0)
            return out_of_memory(ZOREL_E_PROTOCOL, msg, mn);
        return ZOREL_OK;
    }
    // The first character decides the kind: a leading slash means a path below the base Path,
    // anything else must be an item id.
    if (folder_id[0] != '/') {
        if (!trovik_item_id_ok(folder_id)) {
            snprintf(msg, mn, "folder id is not a Graph item id");
            return ZOREL_E_NOTFOUND;
        }
        return item_id_url(folder_id, "/children", u, msg, mn);
    }
    if (!trovik_path_ok(folder_id)) {
        snprintf(msg, mn, "folder is not a valid drive path");
        return ZOREL_E_NOTFOUND;
    }
    return drive_path_url(c, folder_id, ":/children", u, msg, mn);
}

// ---- answers of the Graph requests --------------------------------------------------------------------

// Judges an answer's status; a failure gets the shared "answered HTTP" message naming `shown`.
static int judge_status(const char *what, const char *shown, const trovik_resp *r, char *msg, size_t mn)
{
    // The status alone is mapped here, with no error text. For a failure, fail_status then
    // composes the final message from the answer.
    int rc = trovik_map_graph(r->code, "", nullptr, msg, mn);
    return rc != ZOREL_OK ? fail_status(what, shown, r, rc, msg, mn) : ZOREL_OK;
}

// A success status whose body (its document's root here) is a Graph error envelope is a failure too: the
// answer is not what was asked for, and treating it as an empty result would report a partial folder or
// an empty stream as whole.
static int judge_envelope(const char *what, const char *shown, const trovik_resp *r, yyjson_val *root, char *msg,
                          size_t mn)
{
    char code[128];
    char line[TROVIK_MSG_SIZE] = "";
    trovik_error_of(root, code, sizeof code, line, sizeof line);
    // An empty code means the body held no error envelope, so the answer stands.
    if (!*code)
        return ZOREL_OK;
    char red[512];
    trovik_redact_into(shown, red, sizeof red);
    snprintf(msg, mn, "%s: %s answered HTTP %ld with the Graph error %s%s%s", what, red, r->code, code,
             *line ? ": " : "", line);
    return ZOREL_E_PROTOCOL;
}

// Fetches one Graph answer with the session's token and judges it; on success *doc holds the body's
// document (null when the body is not JSON), which the caller frees. The body itself is released here.
static int fetch_judged(trovik_sess *s, const char *what, const char *url, const char *shown, yyjson_doc **doc,
                        char *msg, size_t mn)
{
    *doc = nullptr;
    trovik_resp r = {};
    int status = ZOREL_OK;
    int ac = trovik_api_call(s, url, &r, &status, msg, mn);
    if (ac == -1)
        return ZOREL_E_NETWORK;
    // On -2 the message is already written and status carries the reason for the failed renewal,
    // which is passed on unchanged.
    if (ac == -2)
        return status;
    int rc = judge_status(what, shown, &r, msg, mn);
    if (rc == ZOREL_OK) {
        *doc = yyjson_read_opts(r.body, r.len, 0, nullptr, nullptr);
        // The root of a null document is null in yyjson, so a body that is not JSON reaches this
        // call as a null root.
        rc = judge_envelope(what, shown, &r, yyjson_doc_get_root(*doc), msg, mn);
        if (rc != ZOREL_OK) {
            yyjson_doc_free(*doc);
            *doc = nullptr;
        }
    }
    // With flags 0 yyjson parses its own copy of the input, so the document stays valid after the
    // body is released.
    trovik_resp_free(&r);
    return rc;
}

// ---- folder listing -----------------------------------------------------------------------------------

// The new items of every page of the folder at url0 into *out.
static int list_url(trovik_sess *s, const char *url0, trovik_listing *out, char *msg, size_t mn)
{
    // cur is always a heap string owned by the loop: first this copy, later the next link handed
    // over at the end of each turn.
    char *cur = trovik_strdup(url0);
    if (!cur)
        return out_of_memory(ZOREL_E_PROTOCOL, msg, mn);
    for (int page = 1;; page++) {
        trovik_buf req = {};
        trovik_buf_guard release_req{&req};
        // The page size of 200 is added only to a URL without a query. A next link that already
        // has one is requested exactly as received, since it carries the service's own paging
        // state.
        bool composed = trovik_buf_adds(&req, cur) == 0 &&
                        (strchr(cur, '?') || (trovik_buf_adds(&req, "?$top=") == 0 && trovik_buf_addq(&req, "200") == 0));
        // Released before the check, so that a failed composition does not leak it.
        free(cur);
        cur = nullptr;
        if (!composed)
            return out_of_memory(ZOREL_E_PROTOCOL, msg, mn);

        yyjson_doc *doc;
        int rc = fetch_judged(s, "children", req.p, req.p, &doc, msg, mn);
        if (rc != ZOREL_OK)
            return rc;
        char *next = nullptr;
        // next comes back as a heap string of its own and therefore survives the release of the
        // document.
        rc = trovik_listing_page(out, yyjson_doc_get_root(doc), &next, msg, mn);
        yyjson_doc_free(doc);
        if (rc != ZOREL_OK)
            return rc;
        if (!next)
            return ZOREL_OK;
        // Checked only once a further link exists, so a folder of exactly TROVIK_PAGES_MAX pages
        // still succeeds. Going over the limit is an error rather than a shortened listing.
        if (page == TROVIK_PAGES_MAX) {
            free(next);
            snprintf(msg, mn, "folder needs more than %d pages", TROVIK_PAGES_MAX);
            return ZOREL_E_PROTOCOL;
        }
        // The access token goes only to the Graph service itself, never to a host a link names.
        if (!trovik_on_graph_origin(next)) {
            // The redacted copy must be made before next is freed, because the message is built
            // from it afterwards.
            char red[512];
            trovik_redact_into(next, red, sizeof red);
            free(next);
            snprintf(msg, mn, "children: the next link %s is not on the Graph service root", red);
            return ZOREL_E_PROTOCOL;
        }
        cur = next;
    }
}

int trovik_do_list(trovik_sess *s, const char *folder_id, trovik_listing *out, char **parent, char *msg,
                   size_t mn)
{
    const char *prefix = folder_id && *folder_id ? folder_id : nullptr;
    // *parent is set before any request and stays allocated when the listing then fails, so the
    // caller has to free it in both cases. The base folder is reported as an empty string.
    if (parent && !(*parent = trovik_strdup(prefix ? prefix : "")))
        return out_of_memory(ZOREL_E_BUFFER, msg, mn);
    trovik_buf url = {};
    trovik_buf_guard release{&url};
    int rc = children_url(s->cfg, prefix, &url, msg, mn);
    return rc == ZOREL_OK ? list_url(s, url.p, out, msg, mn) : rc;
}

// ---- stream URL ---------------------------------------------------------------------------------------

static int item_url(const trovik_cfg *c, const char *entry, trovik_buf *u, char *msg, size_t mn)
{
    // Same split as in children_url, but with an empty suffix, so the URL addresses the item
    // itself and not its children.
    if (entry[0] == '/') {
        if (!trovik_path_ok(entry)) {
            snprintf(msg, mn, "entry is not a valid drive path");
            return ZOREL_E_NOTFOUND;
        }
        return drive_path_url(c, entry, "", u, msg, mn);
    }
    if (!trovik_item_id_ok(entry)) {
        snprintf(msg, mn, "entry id is not a Graph item id");
        return ZOREL_E_NOTFOUND;
    }
    return item_id_url(entry, "", u, msg, mn);
}

// Appends piece by piece, so a failure can leave incomplete JSON in out. The range value is a
// constant and is not read from the item.
static int stream_answer(trovik_buf *out, const char *url, const trovik_item *item)
{
    if (trovik_buf_adds(out, "{\"url\":") != 0 || trovik_buf_json_str(out, url) != 0 ||
        trovik_buf_adds(out, ",\"id\":") != 0 || trovik_buf_json_str(out, item->id) != 0 ||
        trovik_buf_adds(out, ",\"name\":") != 0 || trovik_buf_json_str(out, item->name) != 0 ||
        trovik_buf_adds(out, ",\"size\":") != 0 || trovik_buf_addll(out, item->size) != 0 ||
        trovik_buf_adds(out, ",\"range\":true}") != 0)
        return -1;
    return 0;
}

int trovik_do_stream(trovik_sess *s, const char *entry, trovik_buf *out, char *msg, size_t mn)
{
    // item_url reads the first character without a check, so null and empty must be turned away
    // here.
    if (!entry || !*entry) {
        snprintf(msg, mn, "entry is empty");
        return ZOREL_E_NOTFOUND;
    }
    // Left unset on purpose: fetch_judged sets it first thing, and when item_url fails the
    // function returns before doc is read.
    yyjson_doc *doc;
    {
        trovik_buf url = {};
        trovik_buf_guard release{&url};
        int rc = item_url(s->cfg, entry, &url, msg, mn);
        if (rc == ZOREL_OK)
            rc = fetch_judged(s, "item", url.p, entry, &doc, msg, mn);
        if (rc != ZOREL_OK)
            return rc;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    trovik_item item = {};
    int rc = trovik_single_item_of(root, "", &item, msg, mn); // its failure keeps the reader's message
    char *url = nullptr;
    // Each branch requires rc to be still ZOREL_OK, so the first failure keeps its code and
    // message. The folder test precedes the URL lookup to give folders their own message.
    if (rc == ZOREL_OK && item.is_dir) {
        snprintf(msg, mn, "item %s is a folder, not a playable file", entry);
        rc = ZOREL_E_NOTFOUND;
    } else if (rc == ZOREL_OK && !(url = trovik_download_url_of(root))) {
        snprintf(msg, mn, "the item carries no download URL");
        rc = ZOREL_E_NOTSUPPORTED;
    } else if (rc == ZOREL_OK && stream_answer(out, url, &item) != 0) {
        rc = out_of_memory(ZOREL_E_PROTOCOL, msg, mn);
    }
    // All outcomes after a successful fetch meet here. url may be null and item still zeroed, and
    // both can be released that way.
    yyjson_doc_free(doc);
    free(url);
    trovik_item_free(&item);
    return rc;
}

// ---- settings validation ------------------------------------------------------------------------------

static int validation_answer(const trovik_cfg *cfg, const char *kept, const char *settings_id, trovik_buf *out)
{
    if (trovik_buf_adds(out, "{\"RuntimeType\":") != 0 ||
        trovik_buf_json_str(out, cfg->is_b ? "ONEDRIVEB" : "ONEDRIVE") != 0)
        return -1;
    // A refresh token is reported only when it differs from the configured one: configured "A" and
    // kept "B" adds the field, "A" and "A" leaves it out.
    if (kept && *kept && (!cfg->refresh_token || strcmp(kept, cfg->refresh_token) != 0)) {
        if (trovik_buf_adds(out, cfg->is_b ? ",\"RefreshToken\":" : ",\"refresh_token\":") != 0 ||
            trovik_buf_json_str(out, kept) != 0)
            return -1;
    }
    // An ID is generated only for settings that have none, so an existing one is never replaced.
    if (!settings_id || !*settings_id) {
        char guid[40];
        trovik_new_guid(guid, sizeof guid);
        if (trovik_buf_adds(out, ",\"ID\":") != 0 || trovik_buf_json_str(out, guid) != 0)
            return -1;
    }
    return trovik_buf_adds(out, "}");
}

int trovik_do_validate(const ambrelix_io *io, const trovik_cfg *cfg, const char *settings_id, trovik_buf *out,
                       char *msg, size_t mn)
{
    trovik_sess s = {};
    int rc = trovik_sess_open(&s, io, cfg, msg, mn);
    if (rc != ZOREL_OK)
        return rc;
    // The base folder is listed in full as the test of the settings. The items are then dropped,
    // as only success or failure counts.
    trovik_listing items = {};
    trovik_buf url = {};
    rc = children_url(cfg, "", &url, msg, mn);
    if (rc == ZOREL_OK)
        rc = list_url(&s, url.p, &items, msg, mn);
    trovik_buf_free(&url);
    trovik_listing_free(&items);
    int oom = 0;
    // Read after the listing, because a renewal inside trovik_api_call may have put a newer
    // refresh token into the cache.
    const char *kept = rc == ZOREL_OK ? trovik_cached_refresh(cfg, trovik_scope_of(cfg), &oom) : nullptr;
    // A kept refresh token that could not be copied must not be reported as none.
    if (rc == ZOREL_OK && (oom || validation_answer(cfg, kept, settings_id, out) != 0))
        rc = out_of_memory(ZOREL_E_PROTOCOL, msg, mn);
    // The session ends here, so its tokens (perhaps renewed while listing) are masked here too.
    if (rc != ZOREL_OK) {
        trovik_scrub(msg, nullptr, s.access);
        trovik_scrub(msg, nullptr, s.rt);
    }
    // Must follow the masking above, which still reads the session's token strings.
    trovik_sess_close(&s);
    return rc;
}
