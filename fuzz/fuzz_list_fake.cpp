// A listing and a validation through the scripted transport with fuzzed token and Graph answers: the
// caller buffer always holds valid JSON, failures never quote a secret, and requests go only to the Graph
// service root and the token endpoint, with the access token only after the bearer marker.
#include "fuzz_common.h"

#include <fuzzer/FuzzedDataProvider.h>

static const char k_settings[] = "{\"ClientId\":\"fuzz-client-id\",\"ClientSecret\":\"fuzz-client-secret\","
                                 "\"refresh_token\":\"fuzz-refresh-token\",\"ID\":\"fuzz-settings\"}";
static const char k_good_grant[] =
    "{\"access_token\":\"fuzz-access-token\",\"refresh_token\":\"fuzz-rotated-token\",\"expires_in\":3600}";

static int code_of(FuzzedDataProvider &p)
{
    static const int codes[] = {200, 200, 200, 200, 201, 202, 204, 206, 301, 400, 401, 403, 404, 410, 429, 500, 503};
    return codes[p.ConsumeIntegralInRange<size_t>(0, sizeof codes / sizeof codes[0] - 1)];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider p(data, size);
    fuzz_reset_state();
    const std::string g = trovik_graph_base();
    const std::string page1 = g + "/me/drive/root/children?$top=200";
    const std::string page2 = g + "/me/drive/root/children?$skiptoken=2";
    bool good_grant = p.ConsumeBool();
    int grant_code = good_grant ? 200 : code_of(p);
    std::string grant = good_grant ? k_good_grant : p.ConsumeRandomLengthString(300);
    int code1 = code_of(p), code2 = code_of(p);
    std::string body1 = p.ConsumeRandomLengthString(4000);
    std::string body2 = p.ConsumeRemainingBytesAsString();
    trovik_fake_set("POST", trovik_token_url(), grant_code, grant.c_str());
    trovik_fake_set("GET", page1.c_str(), code1, body1.c_str());
    trovik_fake_set("GET", page2.c_str(), code2, body2.c_str());

    static char out[1 << 17];
    for (int op = 0; op < 2; op++) {
        out[0] = '\0';
        int rc = op == 0 ? trovik_list(k_settings, "", out, sizeof out) : trovik_validate(k_settings, out, sizeof out);
        std::string text = out;
        FUZZ_CHECK(rc <= 0 && rc >= ZOREL_E_BUFFER && rc != ZOREL_E_REFUSED_WRITE, "a shared status");
        FUZZ_CHECK(rc == ZOREL_E_BUFFER || fuzz_json_ok(text), "the answer or envelope parses");
        if (rc != ZOREL_OK && rc != ZOREL_E_BUFFER) {
            FUZZ_CHECK(fuzz_json_str_member(text, "error") == trovik_last_error(), "envelope holds the message");
            for (const char *secret : {"fuzz-client-secret", "fuzz-refresh-token", "fuzz-client-id"})
                FUZZ_CHECK(!fuzz_json_mentions(text, secret), "no secret in a failure");
            FUZZ_CHECK(!good_grant || !fuzz_json_mentions(text, "fuzz-access-token"), "no access token in a failure");
        }
        if (rc == ZOREL_OK && op == 0) {
            yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
            bool list = yyjson_is_arr(yyjson_obj_get(yyjson_doc_get_root(doc), "items"));
            yyjson_doc_free(doc);
            FUZZ_CHECK(list, "an item list");
        }
    }
    // The answers can name any link; the token goes only to the Graph service root, after the marker.
    if (good_grant && (body1 + body2).find("TROVIK-BEARER") == std::string::npos &&
        (body1 + body2).find("fuzz-access-token") == std::string::npos)
        FUZZ_CHECK(fuzz_urls_clean("fuzz-access-token"), "requests carry the token only after the marker");
    return 0;
}
