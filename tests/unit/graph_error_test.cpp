// Reading Graph error envelopes, and turning an HTTP status with an error code into a status code
// and one message line.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "trovik_internal.h"

namespace {

const char k_untouched[] = "<untouched>";

} // namespace

TEST(GraphErrorEnvelope, ReadsCodeAndMessageLine)
{
    const std::string long_msg(300, 'm');
    struct row {
        std::string body;
        int rc;
        const char *code;
        std::string msg;
    } rows[] = {
        {R"({"error":{"code":"itemNotFound","message":"The resource could not be found."}})", ZOREL_OK,
         "itemNotFound", "The resource could not be found."},
        {R"({"value":[]})", ZOREL_OK, "", k_untouched},
        {R"({})", ZOREL_OK, "", k_untouched},
        {R"({"error":"invalid_grant","error_description":"AADSTS"})", ZOREL_OK, "", k_untouched},
        {R"({"error":{}})", ZOREL_OK, "", k_untouched},
        {R"({"error":{"message":"no code here"}})", ZOREL_OK, "", "no code here"},
        {R"({"error":{"code":"","message":"empty code"}})", ZOREL_OK, "", "empty code"},
        {R"({"error":{"code":"accessDenied","message":""}})", ZOREL_OK, "accessDenied", k_untouched},
        {R"({"error":{"code":"accessDenied"}})", ZOREL_OK, "accessDenied", k_untouched},
        {R"({"error":{"code":7,"message":["x"]}})", ZOREL_OK, "", k_untouched},
        {R"({"error":{"code":"a","message":"first"},"error":{"code":"b","message":"second"}})", ZOREL_OK, "a",
         "first"},
        {R"({"error":{"code":"x","code":"y","message":"m1","message":"m2"}})", ZOREL_OK, "x", "m1"},
        {R"({"error":{"code":"generalException","message":"\r\nline one\nline two"}})", ZOREL_OK,
         "generalException", "line one"},
        {"{\"error\":{\"code\":\"c\",\"message\":\"tab\\there caf\\u00e9  \"}}", ZOREL_OK, "c", "tab here caf"},
        {R"({"error":{"code":"c","message":")" + long_msg + R"("}})", ZOREL_OK, "c", std::string(160, 'm')},
        {R"({"error":null})", ZOREL_OK, "", k_untouched},
        {"[]", ZOREL_E_PROTOCOL, "", "the answer is not a JSON object"},
        {R"("just a string")", ZOREL_E_PROTOCOL, "", "the answer is not a JSON object"},
        {"42", ZOREL_E_PROTOCOL, "", "the answer is not a JSON object"},
        {R"({"error":{"code":"x"})", ZOREL_E_PROTOCOL, "", "the answer is not a JSON object"},
        {"", ZOREL_E_PROTOCOL, "", "the answer is not a JSON object"},
        {"The requested resource could not be found.", ZOREL_E_PROTOCOL, "", "the answer is not a JSON object"},
        {R"({"a":1,})", ZOREL_E_PROTOCOL, "", "the answer is not a JSON object"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.body);
        char code[128] = "stale-code";
        char msg[768];
        strcpy(msg, k_untouched);
        EXPECT_EQ(trovik_parse_error(w.body.c_str(), w.body.size(), code, sizeof code, msg, sizeof msg), w.rc);
        EXPECT_STREQ(code, w.code);
        EXPECT_EQ(std::string(msg), w.msg);
    }
}

TEST(GraphErrorEnvelope, BodyLengthAndCodeBuffer)
{
    char msg[256] = "";
    char code[128] = "stale";

    EXPECT_EQ(trovik_parse_error(nullptr, 0, code, sizeof code, msg, sizeof msg), ZOREL_E_PROTOCOL);
    EXPECT_STREQ(code, "");
    EXPECT_STREQ(msg, "the answer is not a JSON object");

    // only len bytes are read
    const char *padded = R"({"error":{"code":"short"}}trailing garbage)";
    EXPECT_EQ(trovik_parse_error(padded, 26, code, sizeof code, msg, sizeof msg), ZOREL_OK);
    EXPECT_STREQ(code, "short");
    EXPECT_EQ(trovik_parse_error(padded, strlen(padded), code, sizeof code, msg, sizeof msg), ZOREL_E_PROTOCOL);

    // a 200-byte code in a 128-byte buffer keeps its first 127 bytes
    std::string long_code(200, 'c');
    long_code[126] = 'X';
    long_code[127] = 'Y';
    std::string body = R"({"error":{"code":")" + long_code + R"("}})";
    EXPECT_EQ(trovik_parse_error(body.c_str(), body.size(), code, sizeof code, msg, sizeof msg), ZOREL_OK);
    EXPECT_EQ(std::string(code), long_code.substr(0, 127));

    // a one-byte buffer holds only the terminator
    char one[1] = {'z'};
    EXPECT_EQ(trovik_parse_error(body.c_str(), body.size(), one, sizeof one, msg, sizeof msg), ZOREL_OK);
    EXPECT_EQ(one[0], '\0');

    // no code buffer: the code is not delivered, the message still is
    const char *env = R"({"error":{"code":"quotaLimitReached","message":"Slow down"}})";
    strcpy(msg, k_untouched);
    EXPECT_EQ(trovik_parse_error(env, strlen(env), nullptr, 128, msg, sizeof msg), ZOREL_OK);
    EXPECT_STREQ(msg, "Slow down");
    char kept[8] = "kept";
    EXPECT_EQ(trovik_parse_error(env, strlen(env), kept, 0, msg, sizeof msg), ZOREL_OK);
    EXPECT_STREQ(kept, "kept");

    // the message is cut to the buffer
    char small[5];
    EXPECT_EQ(trovik_parse_error(env, strlen(env), code, sizeof code, small, sizeof small), ZOREL_OK);
    EXPECT_STREQ(small, "Slow");
}

TEST(GraphStatusMapping, StatusAndCodeTable)
{
    const char *U = k_untouched;
    struct row {
        long status;
        const char *gc;
        const char *message;
        int rc;
        const char *msg;
    } rows[] = {
        {200, "", nullptr, ZOREL_OK, U},
        {201, "whatever", "text", ZOREL_OK, U},
        {204, nullptr, nullptr, ZOREL_OK, U},
        {206, "", nullptr, ZOREL_OK, U},
        {0, "", nullptr, ZOREL_E_NETWORK, U},
        {0, "code", "text", ZOREL_E_NETWORK, U},
        {202, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 202"},
        {203, "weird", nullptr, ZOREL_E_PROTOCOL, "HTTP 203 (weird)"},
        {205, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 205"},
        {207, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 207"},
        {100, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 100"},
        {1, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 1"},
        {-1, "", nullptr, ZOREL_E_PROTOCOL, "HTTP -1"},
        {302, "", "moved", ZOREL_E_PROTOCOL, "HTTP 302"},
        {399, "x", nullptr, ZOREL_E_PROTOCOL, "HTTP 399 (x)"},
        {400, "invalid_grant", nullptr, ZOREL_E_AUTH, U},
        {400, "invalid_grant", "", ZOREL_E_AUTH, U},
        {400, "invalid_grant", "AADSTS70008: the refresh token has expired", ZOREL_E_AUTH,
         "AADSTS70008: the refresh token has expired"},
        {400, "invalid_client", "bad secret", ZOREL_E_AUTH, "bad secret"},
        {400, "unauthorized_client", "not allowed", ZOREL_E_AUTH, "not allowed"},
        {400, "invalid_request", "malformed", ZOREL_E_AUTH, "malformed"},
        {400, "invalid_scope", "no such scope", ZOREL_E_AUTH, "no such scope"},
        {400, "", "bare 400", ZOREL_E_AUTH, "bare 400"},
        {400, nullptr, nullptr, ZOREL_E_AUTH, U},
        {400, "xyz", nullptr, ZOREL_E_AUTH, "HTTP 400 (xyz)"},
        {400, "xyz", "a description", ZOREL_E_AUTH, "HTTP 400 (xyz)"},
        {400, "Invalid_Grant", "case matters", ZOREL_E_AUTH, "HTTP 400 (Invalid_Grant)"},
        {400, "invalidRequest", "Graph code", ZOREL_E_AUTH, "HTTP 400 (invalidRequest)"},
        {401, "", nullptr, ZOREL_E_AUTH, U},
        {401, "InvalidAuthenticationToken", "Access token has expired.", ZOREL_E_AUTH, "Access token has expired."},
        {401, "anything", "", ZOREL_E_AUTH, U},
        {403, "accessDenied", "Access denied", ZOREL_E_AUTH, "Access denied"},
        {403, "accessDenied", nullptr, ZOREL_E_AUTH, U},
        {404, "", nullptr, ZOREL_E_NOTFOUND, "HTTP 404 (itemNotFound)"},
        {404, nullptr, "ignored", ZOREL_E_NOTFOUND, "HTTP 404 (itemNotFound)"},
        {404, "resourceGone", nullptr, ZOREL_E_NOTFOUND, "HTTP 404 (resourceGone)"},
        {410, "", nullptr, ZOREL_E_NOTFOUND, "HTTP 404 (itemNotFound)"},
        {410, "gone", nullptr, ZOREL_E_NOTFOUND, "HTTP 404 (gone)"},
        {429, "", nullptr, ZOREL_E_RATE, "HTTP 429 throttled"},
        {429, "activityLimitReached", "slow down", ZOREL_E_RATE, "HTTP 429 throttled"},
        {500, "", nullptr, ZOREL_E_NETWORK, "HTTP 500 server error"},
        {502, "x", "y", ZOREL_E_NETWORK, "HTTP 502 server error"},
        {503, "serviceNotAvailable", nullptr, ZOREL_E_NETWORK, "HTTP 503 server error"},
        {504, "", nullptr, ZOREL_E_NETWORK, "HTTP 504 server error"},
        {501, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 501"},
        {505, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 505"},
        {402, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 402"},
        {405, "xyz", nullptr, ZOREL_E_PROTOCOL, "HTTP 405 (xyz)"},
        {409, "nameAlreadyExists", "exists", ZOREL_E_PROTOCOL, "HTTP 409 (nameAlreadyExists)"},
        {411, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 411"},
        {428, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 428"},
        {430, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 430"},
        {499, "", nullptr, ZOREL_E_PROTOCOL, "HTTP 499"},
        {999, "z", nullptr, ZOREL_E_PROTOCOL, "HTTP 999 (z)"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << w.status << " " << (w.gc ? w.gc : "<null>") << " "
                                        << (w.message ? w.message : "<null>"));
        char msg[768];
        strcpy(msg, k_untouched);
        EXPECT_EQ(trovik_map_graph(w.status, w.gc, w.message, msg, sizeof msg), w.rc);
        EXPECT_STREQ(msg, w.msg);
        // the status code alone: no buffer, nothing written
        EXPECT_EQ(trovik_map_graph(w.status, w.gc, w.message, nullptr, 0), w.rc);
        char guard[4] = "abc";
        EXPECT_EQ(trovik_map_graph(w.status, w.gc, w.message, guard, 0), w.rc);
        EXPECT_STREQ(guard, "abc");
    }
}

TEST(GraphStatusMapping, EnvelopeLineAsMessageAndBuffer)
{
    // the listing passes the envelope's line both as the message and as the buffer
    char msg[768];
    strcpy(msg, "Access token has expired or is not yet valid.");
    EXPECT_EQ(trovik_map_graph(401, "InvalidAuthenticationToken", msg, msg, sizeof msg), ZOREL_E_AUTH);
    EXPECT_STREQ(msg, "Access token has expired or is not yet valid.");

    strcpy(msg, "The resource could not be found.");
    EXPECT_EQ(trovik_map_graph(404, "itemNotFound", msg, msg, sizeof msg), ZOREL_E_NOTFOUND);
    EXPECT_STREQ(msg, "HTTP 404 (itemNotFound)");

    strcpy(msg, "expired");
    EXPECT_EQ(trovik_map_graph(400, "invalid_grant", msg, msg, sizeof msg), ZOREL_E_AUTH);
    EXPECT_STREQ(msg, "expired");

    // messages are cut to the buffer size minus one
    char small[6];
    EXPECT_EQ(trovik_map_graph(503, "", nullptr, small, sizeof small), ZOREL_E_NETWORK);
    EXPECT_STREQ(small, "HTTP ");
    EXPECT_EQ(trovik_map_graph(401, "", "a long description", small, sizeof small), ZOREL_E_AUTH);
    EXPECT_STREQ(small, "a lon");
    EXPECT_EQ(trovik_map_graph(405, "xyz", nullptr, small, sizeof small), ZOREL_E_PROTOCOL);
    EXPECT_STREQ(small, "HTTP ");
}
