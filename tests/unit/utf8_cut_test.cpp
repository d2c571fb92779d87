// Texts cut to a buffer end on a whole UTF-8 character: the cut rule itself, and the codes of Graph
// error envelopes and OAuth2 answers that the operations quote in their messages, so that every message
// and every JSON text carrying one stays valid UTF-8.

#include <gtest/gtest.h>

#include <string>

#include "ops_fixture.h"

namespace {

using namespace ops;

const std::string kEAcute = "\xC3\xA9";          // two bytes
const std::string kEuro = "\xE2\x82\xAC";        // three bytes
const std::string kNote = "\xF0\x9F\x8E\xB5";    // four bytes

TEST(Utf8Fit, BacksOffToTheStartOfTheCharacterItWouldCut)
{
    struct Case {
        std::string text;
        size_t max;
        size_t want;
    } cases[] = {
        {"abc", 5, 3},                        // fits
        {"abc", 3, 3},                        // fits exactly
        {"abcd", 3, 3},                       // ASCII is cut anywhere
        {"ab" + kEAcute, 3, 2},               // the lead byte alone is not kept
        {"ab" + kEAcute, 4, 4},
        {"a" + kEuro + "b", 2, 1},
        {"a" + kEuro + "b", 3, 1},
        {"a" + kEuro + "b", 4, 4},
        {"a" + kNote, 4, 1},
        {"a" + kNote, 5, 5},
        {kNote + kNote, 7, 4},
        {kEAcute, 1, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text + " max " + std::to_string(c.max));
        EXPECT_EQ(trovik_utf8_fit(c.text.data(), c.text.size(), c.max), c.want);
    }
}

// A code of 130 bytes: `pad` ASCII bytes, the character, then ASCII up to 130 bytes.
std::string code_with(size_t pad, const std::string &ch)
{
    std::string s(pad, 'a');
    s += ch;
    return s + std::string(130 - s.size(), 'b');
}

bool strict_json(const std::string &s)
{
    yyjson_doc *doc = yyjson_read(s.data(), s.size(), 0);
    yyjson_doc_free(doc);
    return doc != nullptr;
}

class Utf8CutOps : public OpsTest {
protected:
    void SetUp() override
    {
        OpsTest::SetUp();
        grant();
    }
};

// A Graph error envelope in a success answer names its code, cut to 127 bytes on a whole character; a code
// that fits is quoted byte for byte.
TEST_F(Utf8CutOps, GraphErrorCodeInAStreamAnswer)
{
    const std::string url = kGraph + "/me/drive/items/01E";
    struct Case {
        std::string code;
        std::string quoted;
    } cases[] = {
        {code_with(126, kEAcute), std::string(126, 'a')},            // é at bytes 127 and 128
        {code_with(127, kEAcute), std::string(127, 'a')},            // é just past the cut
        {code_with(125, kEuro), std::string(125, 'a')},
        {code_with(124, kNote), std::string(124, 'a')},
        {code_with(123, kNote), std::string(123, 'a') + kNote},      // ends exactly at the cut
        {"caf" + kEAcute + kNote, "caf" + kEAcute + kNote},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quoted);
        route(url, 200, "{\"error\":{\"code\":" + q(c.code) + ",\"message\":\"Caf\xC3\xA9 closed.\"}}");
        Outcome o = flat_stream(settings(), R"({"id":"01E"})");
        const std::string msg = "item: 01E answered HTTP 200 with the Graph error " + c.quoted + ": Caf   closed.";
        EXPECT_EQ(o.rc, ZOREL_E_PROTOCOL);
        EXPECT_EQ(o.error, msg);
        EXPECT_EQ(o.out, envelope(msg));
        EXPECT_TRUE(strict_json(o.out)) << o.out;
    }
}

TEST_F(Utf8CutOps, GraphErrorCodeInAListingPage)
{
    const std::string code = code_with(126, kEAcute);
    route(kRootChildren, 200, "{\"error\":{\"code\":" + q(code) + "}}");
    Outcome o = flat_list(settings(), "");
    const std::string msg = "children: " + kRootChildren + " answered HTTP 200 with the Graph error " +
                            std::string(126, 'a');
    EXPECT_EQ(o.rc, ZOREL_E_PROTOCOL);
    EXPECT_EQ(o.error, msg);
    EXPECT_TRUE(strict_json(o.out)) << o.out;
}

// OAuth2 error codes and descriptions of a refused grant are cut the same way.
TEST_F(Utf8CutOps, OAuthCodesAndDescriptions)
{
    struct Case {
        int status;
        std::string body;
        int rc;
        std::string msg;
    } cases[] = {
        {400, "{\"error\":" + q(code_with(126, kEAcute)) + "}", ZOREL_E_AUTH,
         "HTTP 400 (" + std::string(126, 'a') + ")"},
        {200, "{\"error\":" + q(code_with(126, kEAcute)) + "}", ZOREL_E_AUTH,
         "HTTP 400 (" + std::string(126, 'a') + ")"},
        {401, "{\"error\":\"invalid_client\",\"error_description\":" + q(std::string(254, 'd') + kEAcute) + "}",
         ZOREL_E_AUTH, std::string(254, 'd')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        trovik_forget_tokens();
        ASSERT_EQ(trovik_fake_set("POST", kTokenUrl.c_str(), c.status, c.body.c_str()), ZOREL_OK);
        Outcome o = flat_list(settings(), "");
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.error, c.msg);
        EXPECT_EQ(o.out, envelope(c.msg));
        EXPECT_TRUE(strict_json(o.out)) << o.out;
    }
}

} // namespace
