// A stream resolution through the scripted transport with a fuzzed item answer (its first byte picks the
// HTTP status, the rest after the second is the body): the caller buffer always holds strict JSON, and a
// failure's envelope holds its message as whole UTF-8 characters, with no secret in it.
#include "fuzz_common.h"

static const char k_settings[] = "{\"ClientId\":\"fuzz-client-id\",\"ClientSecret\":\"fuzz-client-secret\","
                                 "\"refresh_token\":\"fuzz-refresh-token\",\"ID\":\"x\"}";
static const char k_access[] = "fuzz-access-token";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const int codes[] = {200, 200, 200, 201, 204, 206, 202, 301, 400, 401, 403, 404, 410, 429, 500, 503};
    int code = codes[data[0] % (sizeof codes / sizeof codes[0])];
    std::string body((const char *)data + 2, size - 2);
    fuzz_reset_state();
    trovik_fake_set("POST", trovik_token_url(), 200, "{\"access_token\":\"fuzz-access-token\",\"expires_in\":3600}");
    trovik_fake_set("GET", (std::string(trovik_graph_base()) + "/me/drive/items/01A").c_str(), code, body.c_str());

    static char out[1 << 15];
    out[0] = '\0';
    int rc = trovik_stream_url(k_settings, "{\"id\":\"01A\"}", out, sizeof out);
    std::string text = out;
    FUZZ_CHECK(fuzz_json_ok(text), "the answer or envelope parses as strict JSON");
    if (rc != ZOREL_OK) {
        // The message as the envelope carries it, decoded: an escape such as \u007f next to other text
        // could spell a secret in the raw envelope that the message does not hold.
        std::string shown = fuzz_json_str_member(text, "error");
        const char *err = trovik_last_error();
        FUZZ_CHECK(shown == err, "envelope holds the message");
        FUZZ_CHECK(fuzz_utf8_decodes((const unsigned char *)err, strlen(err)), "the message is UTF-8");
        for (const char *secret : {"fuzz-client-secret", "fuzz-refresh-token", "fuzz-client-id", k_access})
            FUZZ_CHECK(shown.find(secret) == std::string::npos, "no secret in a failure");
    }
    return 0;
}
