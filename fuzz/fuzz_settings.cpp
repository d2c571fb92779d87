// The settings parser: every accepted record is well formed, every rejection is one of its messages
// with an empty record; trovik_drive_base agrees with the parser.
#include "fuzz_common.h"

// Parses the same text with the refresh token optional and then demanded, and checks the record or
// the refusal each time. A last parse without that demand then predicts what trovik_drive_base
// returns and which error it leaves. Each parse is followed by trovik_cfg_free, whether it
// succeeded or not.
static bool trimmed(const char *s)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t n = strlen(s);
    // An empty text counts as untrimmed, so a field that passes is also non-empty; blanks inside
    // it are allowed.
    return n && !blank(s[0]) && !blank(s[n - 1]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A refusal must equal one of these texts in full, so a new or reworded parser message has to
    // be entered here too.
    static const char *const messages[] = {
        "settings are NULL",           "settings are larger than 1 MiB",
        "settings are not a JSON object", "RuntimeType is not ONEDRIVE",
        "ClientId is required",        "ClientId is longer than 256 bytes",
        "ClientSecret is required",    "a refresh token (refresh_token or RefreshToken) is required",
        "the refresh token is longer than 8 KiB", "scope is longer than 512 bytes",
        "out of memory",               "Path is not a valid drive path",
    };
    std::string text((const char *)data, size);
    for (int creds = 0; creds < 2; creds++) {
        trovik_cfg c;
        char msg[768] = "";
        int rc = trovik_cfg_parse(text.c_str(), creds, &c, msg, sizeof msg);
        if (rc == ZOREL_OK) {
            FUZZ_CHECK(c.client_id && trimmed(c.client_id) && strlen(c.client_id) <= 256, "client id");
            FUZZ_CHECK(c.client_secret && trimmed(c.client_secret), "client secret");
            FUZZ_CHECK(!creds || c.refresh_token, "refresh token demanded");
            FUZZ_CHECK(!c.refresh_token || (trimmed(c.refresh_token) && strlen(c.refresh_token) <= 8192),
                       "refresh token");
            FUZZ_CHECK(!c.scope || (trimmed(c.scope) && strlen(c.scope) <= 512), "scope");
            FUZZ_CHECK(!c.id || trimmed(c.id), "id");
            if (c.path) {
                // The record keeps the path without its leading solidus, so "Music" is tested as
                // "/Music"; an empty path must be null instead.
                std::string check = std::string("/") + c.path;
                FUZZ_CHECK(*c.path && trovik_path_ok(check.c_str()), "path");
            }
            FUZZ_CHECK(c.is_b == 0 || c.is_b == 1, "is_b");
        } else {
            FUZZ_CHECK(rc == ZOREL_E_CONFIG, "status");
            // These pointers are read after a failure, so the parser has to set the record even
            // when it refuses the text.
            FUZZ_CHECK(!c.client_id && !c.client_secret && !c.refresh_token && !c.scope && !c.path && !c.id &&
                           !c.is_b,
                       "record emptied");
            bool known = false;
            for (const char *m : messages)
                known = known || strcmp(msg, m) == 0;
            FUZZ_CHECK(known, "message");
        }
        trovik_cfg_free(&c);
    }
    trovik_cfg c;
    char msg[512] = "";
    int rc = trovik_cfg_parse(text.c_str(), 0, &c, msg, sizeof msg);
    trovik_cfg_free(&c);
    const char *base = trovik_drive_base(text.c_str());
    // The drive base does not depend on credentials: "ClientId is required" still yields the Graph
    // base, while "Path is not a valid drive path" yields null and must leave that same message as
    // the last error.
    bool forgiven = rc == ZOREL_OK || strstr(msg, "required");
    FUZZ_CHECK(forgiven ? base && strcmp(base, trovik_graph_base()) == 0 : !base, "drive base");
    FUZZ_CHECK(forgiven || strcmp(trovik_last_error(), msg) == 0, "drive base message");
    return 0;
}
