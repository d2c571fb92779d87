// Entry JSON of the stream operation through the handler table and the scripted transport: whatever the
// entry, the caller buffer holds valid JSON, and neither it nor any request carries a secret.
#include "fuzz_common.h"

static const char k_settings[] = "{\"ClientId\":\"fuzz-client-id\",\"ClientSecret\":\"fuzz-client-secret\","
                                 "\"refresh_token\":\"fuzz-refresh-token\",\"Path\":\"Media\",\"ID\":\"x\"}";
static const char k_access[] = "fuzz-access-token";

static void program()
{
    fuzz_reset_state();
    trovik_fake_set("POST", trovik_token_url(), 200,
                    "{\"access_token\":\"fuzz-access-token\",\"expires_in\":3600}");
    const std::string g = trovik_graph_base();
    const char *item = "{\"id\":\"01A\",\"name\":\"a \\\"b\\\".flac\",\"size\":7,"
                       "\"@microsoft.graph.downloadUrl\":\"https://dl.example/a?tempauth=t\"}";
    trovik_fake_set("GET", (g + "/me/drive/items/01A").c_str(), 200, item);
    trovik_fake_set("GET", (g + "/me/drive/root:/Media/Music/a.flac").c_str(), 200, item);
    trovik_fake_set("GET", (g + "/me/drive/root:/Media/Folder").c_str(), 200,
                    "{\"id\":\"01F\",\"name\":\"Folder\",\"folder\":{}}");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    program();
    std::string entry((const char *)data, size);
    static char out[1 << 15];
    out[0] = '\0';
    int rc = zorel_get()->stream_url(&g_fuzz_rec_io, k_settings, entry.c_str(), out, sizeof out);
    std::string text = out;
    FUZZ_CHECK(fuzz_json_ok(text), "the answer or envelope parses");
    if (rc == ZOREL_OK) {
        FUZZ_CHECK(fuzz_json_str_member(text, "url") == "https://dl.example/a?tempauth=t", "stream URL");
    } else {
        FUZZ_CHECK(rc == ZOREL_E_NOTFOUND || rc == ZOREL_E_PROTOCOL || rc == ZOREL_E_NOTSUPPORTED, "status");
        FUZZ_CHECK(fuzz_json_str_member(text, "error") == trovik_last_error(), "envelope");
    }
    for (const char *secret : {"fuzz-client-secret", "fuzz-refresh-token", k_access})
        FUZZ_CHECK(!fuzz_json_mentions(text, secret) && !strstr(trovik_last_error(), secret), "no secret in the answer");
    // An item id is put into the URL as it is, so an entry can carry any text there, the marker included;
    // the token still goes only to the Graph service root, after the first marker.
    if (entry.find(k_access) == std::string::npos && entry.find(AMBRELIX_BEARER_MARKER) == std::string::npos)
        FUZZ_CHECK(fuzz_urls_clean(k_access), "requests carry the token only after the marker");
    return 0;
}
