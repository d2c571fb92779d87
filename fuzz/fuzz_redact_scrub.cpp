// Redaction and scrubbing: a redacted text keeps no value after a secret key and no user-info; a
// scrubbed message holds no secret of 4 bytes or more; a quoted body is one printable line.
#include "fuzz_common.h"

#include <fuzzer/FuzzedDataProvider.h>

// A secret of the settings; the mask is three asterisks, so secrets are taken without them.
static std::string secret(FuzzedDataProvider &p)
{
    std::string s = p.ConsumeRandomLengthString(40);
    s = s.c_str(); // the settings hold NUL-terminated texts
    for (char &c : s)
        if (c == '*')
            c = '+';
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider p(data, size);
    std::string url = p.ConsumeRandomLengthString(600);
    std::vector<char> out(2 * url.size() + 16);
    trovik_redact_into(url.c_str(), out.data(), out.size());
    FUZZ_CHECK(fuzz_redacted(out.data()), "redacted values");
    // User-info: with a scheme before the first "://", the authority's text up to its last at sign is
    // gone, and the output goes on with what followed it.
    const char *in_sep = strstr(url.c_str(), "://");
    if (in_sep && in_sep != url.c_str()) {
        std::string scheme(url.c_str(), (size_t)(in_sep - url.c_str()));
        bool valid = isalpha((unsigned char)scheme[0]);
        for (char c : scheme)
            valid = valid && (isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.');
        const char *auth = in_sep + 3;
        size_t alen = strcspn(auth, "/?#");
        const char *at = nullptr;
        for (const char *q = auth; q < auth + alen; q++)
            if (*q == '@')
                at = q;
        if (valid && at) {
            std::string userinfo(auth, (size_t)(at + 1 - auth));
            std::string o = out.data();
            FUZZ_CHECK(o.compare(0, scheme.size() + 3, url, 0, scheme.size() + 3) == 0, "scheme kept");
            FUZZ_CHECK(o.compare(scheme.size() + 3, userinfo.size(), userinfo) != 0, "user-info dropped");
        }
    }
    const char *exported = trovik_redact(url.c_str());
    FUZZ_CHECK(strcmp(exported, out.data()) == 0, "the export redacts alike");

    std::string cid = secret(p), csec = secret(p), rt = secret(p), scope = secret(p), access = secret(p);
    trovik_cfg c = {};
    c.client_id = cid.empty() ? nullptr : (char *)cid.c_str();
    c.client_secret = csec.empty() ? nullptr : (char *)csec.c_str();
    c.refresh_token = rt.empty() ? nullptr : (char *)rt.c_str();
    c.scope = scope.empty() ? nullptr : (char *)scope.c_str();
    std::string msg;
    while (p.remaining_bytes()) {
        switch (p.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: msg += cid; break;
        case 1: msg += csec; break;
        case 2: msg += rt; break;
        case 3: msg += scope; break;
        case 4: msg += access; break;
        default: msg += p.ConsumeRandomLengthString(20); break;
        }
    }
    std::vector<char> m(msg.c_str(), msg.c_str() + msg.size() + 1);
    trovik_scrub(m.data(), &c, access.c_str());
    for (const std::string *s : {&cid, &csec, &rt, &scope, &access}) {
        if (s->size() >= 4 && strstr(m.data(), s->c_str())) {
            fprintf(stderr, "secret [%s] left in [%s] (from [%s]); secrets [%s] [%s] [%s] [%s] [%s]\n", s->c_str(),
                    m.data(), msg.c_str(), cid.c_str(), csec.c_str(), rt.c_str(), scope.c_str(), access.c_str());
            FUZZ_CHECK(false, "no secret after scrubbing");
        }
    }

    char line[200];
    trovik_body_line(msg.c_str(), line, sizeof line);
    FUZZ_CHECK(fuzz_one_line(line), "one printable line");
    char tiny[10];
    trovik_body_line(url.c_str(), tiny, sizeof tiny);
    FUZZ_CHECK(strlen(tiny) <= 9 && fuzz_one_line(tiny), "line cut to its buffer");
    return 0;
}
