// The settings parser: messages in the order of the checks, limits, trimming, values given as numbers or
// booleans, the first occurrence of a key, root path normalisation and the 1 MiB limit.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trovik_internal.h"

namespace {

using Opt = std::optional<std::string>;

// A parsed record, released at the end of its scope.
struct Parsed {
    // Starts zeroed so that the destructor has nothing to release if the record is never filled.
    trovik_cfg c = {};
    int rc = 0;
    std::string msg;
    ~Parsed() { trovik_cfg_free(&c); }
};

// Fills p in place, so the strings keep a single owner. p should be fresh: the parser overwrites
// the record without releasing what it held.
void parse(const char *json, int creds, Parsed &p, size_t mn = TROVIK_MSG_SIZE)
{
    // The buffer is filled with Z and has one byte more than the parser is told about, so the
    // terminating NUL has to come from the parser.
    std::vector<char> msg(mn + 1, 'Z');
    p.rc = trovik_cfg_parse(json, creds, &p.c, msg.data(), mn);
    // The buffer is read on failure only. After a success it may still be all Z without a NUL, and
    // building a string from it would run past its end.
    p.msg = p.rc == ZOREL_OK ? "" : std::string(msg.data());
}

Opt field(const char *s)
{
    // Keeps a null field apart from an empty string, so a test that expects an absent value fails
    // if the parser stores "" instead.
    return s ? Opt(s) : std::nullopt;
}

// The state that a failed parse and a release must both leave: six null strings and is_b at 0.
void expect_empty(const trovik_cfg &c)
{
    EXPECT_EQ(c.client_id, nullptr);
    EXPECT_EQ(c.client_secret, nullptr);
    EXPECT_EQ(c.refresh_token, nullptr);
    EXPECT_EQ(c.scope, nullptr);
    EXPECT_EQ(c.path, nullptr);
    EXPECT_EQ(c.id, nullptr);
    EXPECT_EQ(c.is_b, 0);
}

// A settings object from the usual three credentials followed by the given members (raw JSON text).
std::string settings(const std::string &more = "")
{
    // The comma is added only when there is something after it, because the parser rejects a
    // trailing comma. The extra members come last, so repeating ClientId here would have no
    // effect: the first occurrence decides.
    return "{\"ClientId\":\"cid\",\"ClientSecret\":\"sec\",\"refresh_token\":\"rt\"" +
           (more.empty() ? std::string() : "," + more) + "}";
}

std::string str(const std::string &s)
{
    // Adds the quotes and escapes nothing, so the argument must already be valid inside a JSON
    // string. Callers write a tab as a backslash followed by t.
    return "\"" + s + "\"";
}

// The messages are compared as whole strings. They are listed in the order in which the checks
// run, except k_not_object, which is decided before any key is looked at.
constexpr const char k_bad_runtime[] = "RuntimeType is not ONEDRIVE";
constexpr const char k_no_id[] = "ClientId is required";
constexpr const char k_long_id[] = "ClientId is longer than 256 bytes";
constexpr const char k_no_secret[] = "ClientSecret is required";
// Used only when creds is nonzero and neither key gives a usable value. The length limit in the
// next message applies with creds at 0 as well.
constexpr const char k_no_refresh[] = "a refresh token (refresh_token or RefreshToken) is required";
constexpr const char k_long_refresh[] = "the refresh token is longer than 8 KiB";
constexpr const char k_long_scope[] = "scope is longer than 512 bytes";
constexpr const char k_bad_path[] = "Path is not a valid drive path";
constexpr const char k_not_object[] = "settings are not a JSON object";

// One rejected input: the JSON text, the creds flag passed to the parser, where nonzero makes the
// refresh token mandatory, and the exact message expected.
struct Reject {
    std::string json;
    int creds;
    const char *msg;
};

TEST(SettingsParse, RejectionsCarryTheirMessageAndLeaveNothing)
{
    // Each string is one byte over its limit: 8192 for the refresh token, 256 for the id and 512
    // for the scope. AcceptedValues uses the same three limits exactly.
    const std::string rt(8193, 'r'), id257(257, 'i'), scope513(513, 's');
    // Some rows pin choices that are easy to break. A null or blank first ClientId is reported as
    // missing even if a second one holds text. Whole numbers count as text, but 1.5, 3.0 and 1e3
    // do not, so they read as missing. The Path "//" loses one leading slash and the remaining "/"
    // is refused for its trailing slash. A slash followed by 2048 bytes is still too long, because
    // the limit applies after that slash is removed.
    const Reject cases[] = {
        // Not an object.
        {"", 1, k_not_object},
        {"   ", 1, k_not_object},
        {"[]", 1, k_not_object},
        {"[{\"ClientId\":\"a\"}]", 1, k_not_object},
        {"\"text\"", 1, k_not_object},
        {"42", 1, k_not_object},
        {"null", 1, k_not_object},
        {"{} {}", 1, k_not_object},
        {settings() + "x", 1, k_not_object},
        {"{\"ClientId\":\"a\",}", 1, k_not_object},
        {"{/* c */\"ClientId\":\"a\"}", 1, k_not_object},
        {"{\"ClientId\":'a'}", 1, k_not_object},
        {"{\"ClientId\":\"a\"", 1, k_not_object},
        {"{\"ClientId\":\"a\xFF\"}", 1, k_not_object}, // not UTF-8
        {"{\"ClientId\":NaN}", 1, k_not_object},
        // RuntimeType, compared untrimmed and case-sensitively; checked before everything else.
        {settings("\"RuntimeType\":\"onedrive\""), 1, k_bad_runtime},
        {settings("\"RuntimeType\":\" ONEDRIVE\""), 1, k_bad_runtime},
        {settings("\"RuntimeType\":\"ONEDRIVE \""), 1, k_bad_runtime},
        {settings("\"RuntimeType\":\"ONEDRIVEBB\""), 1, k_bad_runtime},
        {settings("\"RuntimeType\":\"GDRIVE\""), 1, k_bad_runtime},
        {settings("\"RuntimeType\":\"  \""), 1, k_bad_runtime},
        {settings("\"RuntimeType\":5"), 1, k_bad_runtime},
        {settings("\"RuntimeType\":true"), 1, k_bad_runtime},
        {"{\"RuntimeType\":\"x\"}", 1, k_bad_runtime},
        // ClientId.
        {"{}", 1, k_no_id},
        {"{\"ClientSecret\":\"sec\",\"refresh_token\":\"rt\"}", 1, k_no_id},
        {"{\"ClientId\":null,\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":1.5,\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":3.0,\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":1e3,\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":\"   \",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":\" \\t\\r\\n \",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":\"\",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":[\"a\"],\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":{\"a\":1},\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"clientId\":\"a\",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientID\":\"a\",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId \":\"a\",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":null,\"ClientId\":\"abc\",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":\"  \",\"ClientId\":\"abc\",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_id},
        {"{\"ClientId\":" + str(id257) + ",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_long_id},
        {"{\"ClientId\":" + str(id257) + "}", 0, k_long_id}, // the length before the secret
        // ClientSecret, after ClientId.
        {"{\"ClientId\":\"a\"}", 0, k_no_secret},
        {"{\"ClientId\":\"a\",\"ClientSecret\":\"\\t\",\"refresh_token\":\"r\"}", 1, k_no_secret},
        {"{\"ClientId\":\"a\",\"ClientSecret\":null,\"ClientSecret\":\"s\"}", 0, k_no_secret},
        {"{\"ClientId\":\"a\",\"clientsecret\":\"s\",\"refresh_token\":\"r\"}", 1, k_no_secret},
        // Refresh token.
        {"{\"ClientId\":\"a\",\"ClientSecret\":\"s\"}", 1, k_no_refresh},
        {"{\"ClientId\":\"a\",\"ClientSecret\":\"s\",\"refresh_token\":\"\",\"RefreshToken\":\" \"}", 1,
         k_no_refresh},
        {"{\"ClientId\":\"a\",\"ClientSecret\":\"s\",\"refresh_token\":null,\"RefreshToken\":1.5}", 1,
         k_no_refresh},
        {"{\"ClientId\":\"a\",\"ClientSecret\":\"s\",\"Refresh_Token\":\"r\",\"refreshToken\":\"r\"}", 1,
         k_no_refresh},
        {"{\"ClientId\":\"a\",\"ClientSecret\":\"s\",\"refresh_token\":" + str(rt) + "}", 1, k_long_refresh},
        {"{\"ClientId\":\"a\",\"ClientSecret\":\"s\",\"refresh_token\":" + str(rt) + "}", 0, k_long_refresh},
        {"{\"ClientId\":\"a\",\"ClientSecret\":\"s\",\"RefreshToken\":" + str(rt) + "}", 0, k_long_refresh},
        // Scope.
        {settings("\"scope\":" + str(scope513)), 1, k_long_scope},
        {settings("\"scope\":" + str(" " + scope513 + " ")), 0, k_long_scope},
        // Path.
        {settings("\"Path\":\"Music/\""), 1, k_bad_path},
        {settings("\"Path\":\"/Music/\""), 1, k_bad_path},
        {settings("\"Path\":\"//\""), 1, k_bad_path},
        {settings("\"Path\":\"a/../b\""), 1, k_bad_path},
        {settings("\"Path\":\"/a/./b\""), 1, k_bad_path},
        {settings("\"Path\":\".\""), 1, k_bad_path},
        {settings("\"Path\":\"/..\""), 1, k_bad_path},
        {settings("\"Path\":\"Mu\\u0001sic\""), 1, k_bad_path},
        {settings("\"Path\":\"Music\\u007f\""), 1, k_bad_path},
        {settings("\"Path\":\"Mu\\tsic\""), 1, k_bad_path},
        {settings("\"Path\":\"\\u000b\""), 1, k_bad_path}, // vertical tab is not trimmed
        {settings("\"Path\":" + str(std::string(2048, 'p'))), 1, k_bad_path},
        {settings("\"Path\":" + str("/" + std::string(2048, 'p'))), 1, k_bad_path},
        // Checks run in order: the first failing one is reported.
        {"{\"RuntimeType\":\"x\",\"scope\":" + str(scope513) + "}", 1, k_bad_runtime},
        {"{\"ClientSecret\":\"s\",\"Path\":\"bad/\"}", 0, k_no_id},
        {"{\"ClientId\":\"a\",\"refresh_token\":" + str(rt) + "}", 1, k_no_secret},
        {"{\"ClientId\":\"a\",\"ClientSecret\":\"s\",\"scope\":" + str(scope513) + "}", 1, k_no_refresh},
        {settings("\"scope\":" + str(scope513) + ",\"Path\":\"bad/\""), 1, k_long_scope},
    };
    for (const Reject &c : cases) {
        // The text is cut to 120 characters because some rows carry more than 8 KiB.
        SCOPED_TRACE(testing::Message() << "creds " << c.creds << ": " << c.json.substr(0, 120));
        Parsed p;
        parse(c.json.c_str(), c.creds, p);
        EXPECT_EQ(p.rc, ZOREL_E_CONFIG);
        EXPECT_EQ(p.msg, c.msg);
        // Rows that fail late, such as those with a bad Path, have already passed the checks on
        // id, secret and refresh token. None of those values may remain in the record.
        expect_empty(p.c);
    }
}

TEST(SettingsParse, NullTextAndStaleRecord)
{
    // The record is overwritten from the start: whatever it held is neither read nor released.
    static char stale[] = "stale";
    // Three stages of failure: no text at all, text that is not an object, and an object that
    // passes the ClientId check and then fails for its secret.
    for (const char *json : {(const char *)nullptr, "[]", "{\"ClientId\":\"a\"}"}) {
        SCOPED_TRACE(json ? json : "(null)");
        // The six strings point at static storage, so a parser that tried to release them would
        // pass a pointer to free that did not come from the heap. The 1 shows that is_b is cleared
        // too.
        trovik_cfg c = {stale, stale, stale, stale, stale, stale, 1};
        char msg[TROVIK_MSG_SIZE];
        EXPECT_EQ(trovik_cfg_parse(json, 1, &c, msg, sizeof msg), ZOREL_E_CONFIG);
        // Picks the expected message from the input: null has its own text, a leading [ means not
        // an object, and the remaining row lacks ClientSecret.
        EXPECT_STREQ(msg, json == nullptr ? "settings are NULL" : json[0] == '[' ? k_not_object : k_no_secret);
        expect_empty(c);
        trovik_cfg_free(&c); // nothing to release
        expect_empty(c);
    }
}

TEST(SettingsParse, MessagesAreCutToTheBuffer)
{
    struct Case {
        const char *json;
        size_t mn;
        const char *msg;
    };
    // The size includes the terminating NUL. "settings are NULL" has 17 characters, so 18 bytes
    // hold it whole and 8 bytes leave "setting". "ClientId is required" has 20, so 21 bytes are
    // enough and 20 lose the final d. A size of 1 leaves room for the NUL alone.
    const Case cases[] = {
        {nullptr, 8, "setting"},
        {nullptr, 18, "settings are NULL"},
        {nullptr, 1, ""},
        {"[]", 9, "settings"},
        {"{}", 21, "ClientId is required"},
        {"{}", 20, "ClientId is require"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.json ? c.json : "(null)") << " " << c.mn);
        // Eight bytes beyond the stated size act as a guard area.
        std::vector<char> msg(c.mn + 8, 'Z');
        // There is no release at the end of the loop, since each row fails and a failed parse
        // leaves the record empty.
        trovik_cfg cfg = {};
        EXPECT_EQ(trovik_cfg_parse(c.json, 1, &cfg, msg.data(), c.mn), ZOREL_E_CONFIG);
        EXPECT_STREQ(msg.data(), c.msg);
        // Starts at the first byte the parser may not use and expects the guard bytes to be
        // unchanged, which catches a NUL written one place too far.
        for (size_t i = c.mn; i < msg.size(); i++)
            EXPECT_EQ(msg[i], 'Z') << "byte " << i << " written past the buffer";
    }
}

// One accepted input with the whole record it must give. An empty Opt means that the field has to
// be null, not an empty string.
struct Accept {
    std::string json;
    int creds;
    Opt client_id, client_secret, refresh_token, scope, path, id;
    int is_b;
};

TEST(SettingsParse, AcceptedValues)
{
    const Opt none;
    // These lengths are exactly at the limits and must pass. Some rows add blanks around them to
    // show that the length is taken after trimming.
    const std::string rt8192(8192, 'r'), id256(256, 'i'), scope512(512, 's');
    std::string e_acute;
    for (int i = 0; i < 128; i++)
        e_acute += "\xC3\xA9"; // 256 bytes, 128 characters
    // Only the two required members, without braces, so that rows can add either spelling of the
    // refresh token, or none, in any order.
    const std::string base = "\"ClientId\":\"cid\",\"ClientSecret\":\"sec\"";
    // Path shows the order of the steps: trim, drop one leading slash, then check. " / " becomes
    // "/" and then nothing, so the field is null. "//Music" keeps its second slash, and "/ Music"
    // keeps its blank because trimming is not repeated. For the refresh token, refresh_token wins
    // wherever it stands, and RefreshToken is used when the first is blank, null or an array. A
    // RuntimeType of 3.5 or an array counts as absent, whereas 5 is read as text and rejected in
    // the other table.
    const Accept cases[] = {
        {settings(), 1, "cid", "sec", "rt", none, none, none, 0},
        // RuntimeType.
        {settings("\"RuntimeType\":\"ONEDRIVEB\""), 1, "cid", "sec", "rt", none, none, none, 1},
        {settings("\"RuntimeType\":\"ONEDRIVE\""), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"RuntimeType\":\"\""), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"RuntimeType\":null"), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"RuntimeType\":3.5"), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"RuntimeType\":[\"x\"]"), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"runtimetype\":\"x\""), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"RuntimeType\":\"ONEDRIVEB\",\"RuntimeType\":\"x\""), 1, "cid", "sec", "rt", none, none,
         none, 1},
        // Trimming of the four blank bytes only.
        {"{\"ClientId\":\"  abc\\t\",\"ClientSecret\":\"\\r\\n s e c \\n\",\"refresh_token\":\" rt \"}", 1,
         "abc", "s e c", "rt", none, none, none, 0},
        {"{\"ClientId\":\"\\u000babc\\u000c\",\"ClientSecret\":\"\\u0001s\",\"refresh_token\":\"r\"}", 1,
         "\x0b" "abc\x0c", "\x01s", "r", none, none, none, 0},
        // Numbers and booleans as text.
        {"{\"ClientId\":12345,\"ClientSecret\":true,\"refresh_token\":false}", 1, "12345", "true", "false",
         none, none, none, 0},
        {"{\"ClientId\":-7,\"ClientSecret\":0,\"refresh_token\":9223372036854775807}", 1, "-7", "0",
         "9223372036854775807", none, none, none, 0},
        {"{\"ClientId\":-9223372036854775808,\"ClientSecret\":18446744073709551615,\"refresh_token\":42}", 1,
         "-9223372036854775808", "-1", "42", none, none, none, 0},
        {"{\"ClientId\":\"a\",\"ClientSecret\":\"s\",\"refresh_token\":\"r\",\"scope\":7,\"Path\":2024,"
         "\"ID\":-1}",
         1, "a", "s", "r", "7", "2024", "-1", 0},
        {settings("\"Path\":true,\"ID\":false"), 1, "cid", "sec", "rt", none, "true", "false", 0},
        // ClientId length counts bytes after trimming.
        {"{\"ClientId\":" + str("  " + id256 + "\\t") + ",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1,
         id256, "s", "r", none, none, none, 0},
        {"{\"ClientId\":" + str(e_acute) + ",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1, e_acute, "s",
         "r", none, none, none, 0},
        // First occurrence of a key decides.
        {"{\"ClientId\":\"first\",\"ClientId\":\"second\",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}", 1,
         "first", "s", "r", none, none, none, 0},
        // Refresh token keys.
        {"{" + base + ",\"refresh_token\":\"lower\",\"RefreshToken\":\"upper\"}", 1, "cid", "sec", "lower", none,
         none, none, 0},
        {"{" + base + ",\"RefreshToken\":\"upper\",\"refresh_token\":\"lower\"}", 1, "cid", "sec", "lower", none,
         none, none, 0},
        {"{" + base + ",\"refresh_token\":\" \\t \",\"RefreshToken\":\"upper\"}", 1, "cid", "sec", "upper", none,
         none, none, 0},
        {"{" + base + ",\"refresh_token\":\"\",\"RefreshToken\":\" upper \"}", 1, "cid", "sec", "upper", none,
         none, none, 0},
        {"{" + base + ",\"refresh_token\":null,\"RefreshToken\":\"upper\"}", 1, "cid", "sec", "upper", none,
         none, none, 0},
        {"{" + base + ",\"refresh_token\":[],\"RefreshToken\":\"upper\"}", 1, "cid", "sec", "upper", none, none,
         none, 0},
        {"{" + base + ",\"RefreshToken\":\"upper\"}", 1, "cid", "sec", "upper", none, none, none, 0},
        {"{" + base + ",\"refresh_token\":" + str(rt8192) + "}", 1, "cid", "sec", rt8192, none, none, none, 0},
        {"{" + base + ",\"RefreshToken\":" + str(" " + rt8192 + " ") + "}", 0, "cid", "sec", rt8192, none, none,
         none, 0},
        // Without credentials the refresh token may be missing.
        {"{" + base + "}", 0, "cid", "sec", none, none, none, none, 0},
        {"{" + base + ",\"refresh_token\":\"  \"}", 0, "cid", "sec", none, none, none, none, 0},
        {"{" + base + ",\"refresh_token\":\"given\"}", 0, "cid", "sec", "given", none, none, none, 0},
        // Scope.
        {settings("\"scope\":" + str(scope512)), 1, "cid", "sec", "rt", scope512, none, none, 0},
        {settings("\"scope\":\" Files.Read offline_access \""), 1, "cid", "sec", "rt", "Files.Read offline_access",
         none, none, 0},
        {settings("\"scope\":\"\""), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"scope\":null"), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"Scope\":\"x\""), 1, "cid", "sec", "rt", none, none, none, 0},
        // Path normalisation.
        {settings("\"Path\":\"/\""), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"Path\":\" \""), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"Path\":\" / \""), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"Path\":\"\""), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"Path\":null"), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"Path\":\"/Music/Live\""), 1, "cid", "sec", "rt", none, "Music/Live", none, 0},
        {settings("\"Path\":\"Music/Live\""), 1, "cid", "sec", "rt", none, "Music/Live", none, 0},
        {settings("\"Path\":\"  /Music \\n\""), 1, "cid", "sec", "rt", none, "Music", none, 0},
        {settings("\"Path\":\"//Music\""), 1, "cid", "sec", "rt", none, "/Music", none, 0},
        {settings("\"Path\":\"/ Music\""), 1, "cid", "sec", "rt", none, " Music", none, 0},
        {settings("\"Path\":\"a//b\""), 1, "cid", "sec", "rt", none, "a//b", none, 0},
        {settings("\"Path\":\"/caf\\u00e9/.x/...\""), 1, "cid", "sec", "rt", none, "caf\xC3\xA9/.x/...", none,
         0},
        {settings("\"Path\":" + str(std::string(2047, 'p'))), 1, "cid", "sec", "rt", none, std::string(2047, 'p'),
         none, 0},
        {settings("\"Path\":" + str("/" + std::string(2047, 'p'))), 1, "cid", "sec", "rt", none,
         std::string(2047, 'p'), none, 0},
        {settings("\"path\":\"bad/\""), 1, "cid", "sec", "rt", none, none, none, 0},
        // ID: trimmed, any text.
        {settings("\"ID\":\" my id \""), 1, "cid", "sec", "rt", none, none, "my id", 0},
        {settings("\"ID\":\"../\\u0001/\""), 1, "cid", "sec", "rt", none, none, "../\x01/", 0},
        {settings("\"ID\":\"\""), 1, "cid", "sec", "rt", none, none, none, 0},
        {settings("\"id\":\"x\",\"Id\":\"y\""), 1, "cid", "sec", "rt", none, none, none, 0},
        // Unknown keys are ignored, whatever they hold.
        {settings("\"extra\":{\"ClientId\":\"nested\"},\"list\":[1,2,3]"), 1, "cid", "sec", "rt", none, none, none,
         0},
        {" \n" + settings() + "\r\n\t ", 1, "cid", "sec", "rt", none, none, none, 0},
    };
    for (const Accept &c : cases) {
        SCOPED_TRACE(testing::Message() << "creds " << c.creds << ": " << c.json.substr(0, 120));
        Parsed p;
        parse(c.json.c_str(), c.creds, p);
        // Stops the test on a failure, because the fields of a rejected record are null and the
        // comparisons below would only add noise. The destructor of p still runs.
        ASSERT_EQ(p.rc, ZOREL_OK) << p.msg;
        // Both sides are optional strings, so a null field and an expected absence compare equal,
        // and no null pointer reaches a string comparison.
        EXPECT_EQ(field(p.c.client_id), c.client_id);
        EXPECT_EQ(field(p.c.client_secret), c.client_secret);
        EXPECT_EQ(field(p.c.refresh_token), c.refresh_token);
        EXPECT_EQ(field(p.c.scope), c.scope);
        EXPECT_EQ(field(p.c.path), c.path);
        EXPECT_EQ(field(p.c.id), c.id);
        // Goes to 1 for the exact text ONEDRIVEB. A missing, blank or null RuntimeType gives 0,
        // the same as ONEDRIVE.
        EXPECT_EQ(p.c.is_b, c.is_b);
    }
}

// The counterpart of the accepted row with 128 two-byte characters: one more letter gives 129
// characters but 2 * 128 + 1 = 257 bytes. A limit counted in characters would let this pass.
TEST(SettingsParse, ClientIdLengthCountsBytes)
{
    std::string e_acute;
    for (int i = 0; i < 128; i++)
        e_acute += "\xC3\xA9";
    Parsed p;
    parse(("{\"ClientId\":" + str(e_acute + "a") + ",\"ClientSecret\":\"s\",\"refresh_token\":\"r\"}").c_str(), 1,
          p);
    EXPECT_EQ(p.rc, ZOREL_E_CONFIG);
    EXPECT_EQ(p.msg, k_long_id);
}

TEST(SettingsParse, TextEndsAtItsFirstNul)
{
    // The NUL is added as a one-character string, because appending it as a C literal would add
    // nothing. The text after it would make the input invalid if it were read, just as a trailing
    // x does in the rejection table.
    std::string s = settings() + std::string(1, '\0') + "garbage after the NUL";
    Parsed p;
    parse(s.c_str(), 1, p);
    // The parser gets a pointer and no length, so the first NUL is the end of the settings and
    // what follows cannot affect the result.
    EXPECT_EQ(p.rc, ZOREL_OK) << p.msg;
    EXPECT_EQ(field(p.c.client_id), Opt("cid"));
}

TEST(SettingsParse, OneMebibyteIsTheLimit)
{
    // 1024 * 1024 bytes. The terminating NUL is not counted: a text of exactly this length is
    // accepted.
    const size_t limit = 1048576;
    std::string exact = settings("\"ID\":\"big\"");
    exact.resize(limit, ' '); // trailing whitespace keeps it one JSON object
    ASSERT_EQ(exact.size(), limit);
    {
        Parsed p;
        parse(exact.c_str(), 1, p);
        EXPECT_EQ(p.rc, ZOREL_OK) << p.msg;
        EXPECT_EQ(field(p.c.id), Opt("big"));
    }
    {
        // One more blank is the only difference from the accepted text, so the size alone causes
        // the rejection.
        std::string over = exact + " ";
        Parsed p;
        parse(over.c_str(), 1, p);
        EXPECT_EQ(p.rc, ZOREL_E_CONFIG);
        EXPECT_EQ(p.msg, "settings are larger than 1 MiB");
        expect_empty(p.c);
    }
    {
        // Rejected for its size before any JSON is read.
        std::string junk(limit + 1, 'x');
        Parsed p;
        parse(junk.c_str(), 1, p);
        // This text is not JSON either. Getting the size message instead of the one for a
        // non-object proves which check comes first.
        EXPECT_EQ(p.msg, "settings are larger than 1 MiB");
    }
    {
        // A value near the limit inside the object.
        std::string big = "{\"ClientId\":\"cid\",\"ClientSecret\":\"sec\",\"refresh_token\":\"rt\",\"ID\":\"";
        std::string tail = "\"}";
        // The filler is sized so that the whole text is exactly at the limit: 1048576 - 66 - 2 =
        // 1048508 bytes of v, where 66 is the length of the opening part and 2 that of the tail.
        std::string json = big + std::string(limit - big.size() - tail.size(), 'v') + tail;
        ASSERT_EQ(json.size(), limit);
        Parsed p;
        parse(json.c_str(), 1, p);
        ASSERT_EQ(p.rc, ZOREL_OK) << p.msg;
        // ID has no smaller limit of its own, so the full value has to arrive uncut.
        EXPECT_EQ(strlen(p.c.id), limit - big.size() - tail.size());
    }
}

TEST(SettingsParse, FreeEmptiesTheRecord)
{
    Parsed p;
    // Sets the optional fields as well, so that the release has a string to free in each of the
    // six places and a flag to clear.
    parse(settings("\"RuntimeType\":\"ONEDRIVEB\",\"scope\":\"s\",\"Path\":\"/a\",\"ID\":\"i\"").c_str(), 1, p);
    ASSERT_EQ(p.rc, ZOREL_OK) << p.msg;
    EXPECT_EQ(p.c.is_b, 1);
    // Must null the pointers and reset is_b, not only free the memory. The second call below and
    // the destructor of p both release the same record again.
    trovik_cfg_free(&p.c);
    expect_empty(p.c);
    trovik_cfg_free(&p.c); // a second release of the emptied record does nothing
    // A zeroed record that was never parsed can be released too, which the destructor of Parsed
    // relies on.
    trovik_cfg zero = {};
    trovik_cfg_free(&zero);
    expect_empty(zero);
}

} // namespace
