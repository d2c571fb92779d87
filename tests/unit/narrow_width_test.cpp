// Values past 32 bits and capacities at the edges of their types: item sizes and times, integer
// settings, token lifetimes, HTTP statuses held in a long, the int32 capacities of the exports and
// the size_t capacity of the growable buffer. These go wrong where long and size_t are 32 bits wide
// (32-bit ARM, Android's armeabi-v7a); the cross stage runs them there and on 64-bit ARM, the
// other stages on the build machine, with the same expectations written in terms of the types.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "trovik_internal.h"

namespace {

const char kSettings[] = "{\"ClientId\":\"width-client\",\"ClientSecret\":\"width-secret\",\"refresh_token\":\"width-rt\"}";

std::string children_url()
{
    return std::string(trovik_graph_base()) + "/me/drive/root/children?$top=200";
}

std::string token_answer(const char *expires_in)
{
    return std::string("{\"access_token\":\"width-access\",\"expires_in\":") + expires_in + "}";
}

// Resets the process-wide state that these tests use: tokens, routes and the transport selection.
class WideValues : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        trovik_forget_tokens();
        trovik_fake_reset();
        trovik_set_io(nullptr);
        trovik_use_fake();
    }
};

TEST_F(WideValues, ItemSizesAndTimesKeepEveryDigit)
{
    struct Case {
        const char *size;  // the JSON number of "size"
        const char *time;  // "lastModifiedDateTime"
        const char *want_size;
        const char *want_mtime;
    } cases[] = {
        {"2147483647", "2038-01-19T03:14:07Z", "2147483647", "2147483647000"},
        {"2147483648", "2038-01-19T03:14:08.001Z", "2147483648", "2147483648001"},
        {"4294967295", "2106-02-07T06:28:15.999Z", "4294967295", "4294967295999"},
        {"4294967296", "2106-02-07T06:28:16Z", "4294967296", "4294967296000"},
        {"5000000000", "9999-12-31T23:59:59.999Z", "5000000000", "253402300799999"},
        {"9223372036854775807", "2024-03-01T10:20:30.456Z", "9223372036854775807", "1709288430456"},
        // An unsigned value above the signed range comes out negative, and a negative size is unknown.
        {"9223372036854775808", "2024-03-01T10:20:30Z", "-1", "1709288430000"},
        {"-4294967296", "2024-03-01T10:20:30Z", "-1", "1709288430000"},
        // Reals inside the range are cut toward zero; outside it the size is unknown.
        {"4294967296.75", "2024-03-01T10:20:30Z", "4294967296", "1709288430000"},
        {"9.1e18", "2024-03-01T10:20:30Z", "9100000000000000000", "1709288430000"},
        {"9.2e18", "2024-03-01T10:20:30Z", "-1", "1709288430000"},
        {"1e300", "2024-03-01T10:20:30Z", "-1", "1709288430000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::string page = std::string("{\"value\":[{\"id\":\"W1\",\"name\":\"w.bin\",\"size\":") + c.size +
                           ",\"lastModifiedDateTime\":\"" + c.time + "\",\"file\":{}}]}";
        char out[2048];
        ASSERT_EQ(trovik_parse_items(page.c_str(), "", out, (int32_t)sizeof out), ZOREL_OK) << trovik_last_error();
        std::string want = std::string(",\"kind\":\"file\",\"size\":") + c.want_size + ",\"mtime_ms\":" +
                           c.want_mtime + ",\"id\":\"W1\",";
        EXPECT_NE(std::string(out).find(want), std::string::npos) << out;
    }
}

TEST_F(WideValues, StreamAnswerCarriesASizePast32Bits)
{
    ASSERT_EQ(trovik_fake_set("POST", trovik_token_url(), 200, token_answer("3600").c_str()), ZOREL_OK);
    std::string item_url = std::string(trovik_graph_base()) + "/me/drive/items/W1";
    ASSERT_EQ(trovik_fake_set("GET", item_url.c_str(), 200,
                              "{\"id\":\"W1\",\"name\":\"w.bin\",\"size\":6442450944,\"file\":{},"
                              "\"@microsoft.graph.downloadUrl\":\"https://dl.example/w.bin\"}"),
              ZOREL_OK);
    char out[1024];
    ASSERT_EQ(trovik_stream_url(kSettings, "{\"id\":\"W1\"}", out, (int32_t)sizeof out), ZOREL_OK)
        << trovik_last_error();
    EXPECT_STREQ(out, "{\"url\":\"https://dl.example/w.bin\",\"id\":\"W1\",\"name\":\"w.bin\",\"size\":6442450944,"
                      "\"range\":true}");
}

TEST_F(WideValues, SettingsIntegersBecomeTheirFullDecimalText)
{
    trovik_cfg c;
    char msg[256] = "";
    ASSERT_EQ(trovik_cfg_parse("{\"ClientId\":4294967296,\"ClientSecret\":-9223372036854775808,"
                               "\"refresh_token\":9223372036854775807,\"ID\":2147483648}",
                               1, &c, msg, sizeof msg),
              ZOREL_OK)
        << msg;
    EXPECT_STREQ(c.client_id, "4294967296");
    EXPECT_STREQ(c.client_secret, "-9223372036854775808");
    EXPECT_STREQ(c.refresh_token, "9223372036854775807");
    EXPECT_STREQ(c.id, "2147483648");
    trovik_cfg_free(&c);
}

// A lifetime is kept in 64 bits: one whose low 32 bits are 60 or less, the lifetime that is not worth
// caching, must still be cached, so that the second listing takes the cached token.
TEST_F(WideValues, TokenLifetimesPast32BitsAreCached)
{
    struct Case {
        const char *expires_in;
        int grants; // after two listings
    } cases[] = {
        {"60", 2},
        {"3600", 1},
        {"2147483708", 1},          // 2^31 + 60
        {"4294967356", 1},          // 2^32 + 60
        {"4294967326", 1},          // 2^32 + 30
        {"9223372036854775807", 1}, // saturates instead of overflowing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expires_in);
        reset();
        ASSERT_EQ(trovik_fake_set("POST", trovik_token_url(), 200, token_answer(c.expires_in).c_str()), ZOREL_OK);
        ASSERT_EQ(trovik_fake_set("GET", children_url().c_str(), 200, "{\"value\":[]}"), ZOREL_OK);
        char out[256];
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(trovik_list(kSettings, "", out, (int32_t)sizeof out), ZOREL_OK) << trovik_last_error();
            EXPECT_STREQ(out, "{\"items\":[]}");
        }
        EXPECT_EQ(trovik_fake_calls("POST", trovik_token_url()), c.grants);
    }
}

// A host transport reports the status through a long, as the transport header declares it.
struct StatusTransport {
    long status;
};

int status_get(void *ctx, const char *, char **b, long *code, char **e)
{
    *b = strdup("{}");
    *code = static_cast<StatusTransport *>(ctx)->status;
    *e = nullptr;
    return 0;
}

int status_post(void *, const char *, const char *, const char *, char **b, long *code, char **e)
{
    *b = strdup("{\"access_token\":\"width-access\",\"expires_in\":3600}");
    *code = 200;
    *e = nullptr;
    return 0;
}

TEST_F(WideValues, StatusesHeldInALongAreQuotedWhole)
{
    for (long status : {299L, 599L, -1L, (long)INT32_MAX, LONG_MAX, LONG_MIN}) {
        SCOPED_TRACE(status);
        trovik_forget_tokens();
        StatusTransport t{status};
        ambrelix_io io = {&t, status_get, status_post, nullptr};
        char out[1024];
        EXPECT_EQ(zorel_get()->list(&io, kSettings, "", out, (int32_t)sizeof out), ZOREL_E_PROTOCOL);
        std::string want = "children: " + children_url() + " answered HTTP " + std::to_string(status) + ": {}";
        EXPECT_EQ(std::string(trovik_last_error()), want);
    }
}

// Capacities are signed 32-bit: a negative one never turns into a large unsigned size, and the
// largest one is compared without overflow.
TEST_F(WideValues, OutputCapacitiesAtTheEdgesOfInt32)
{
    static const char page[] = "{\"value\":[{\"id\":\"W1\",\"name\":\"w.bin\",\"size\":1}]}";
    ASSERT_EQ(trovik_parse_items(page, "", nullptr, 0), ZOREL_OK);
    const std::string answer = trovik_result_json();
    const int32_t len = (int32_t)answer.size();
    enum Effect { Untouched, Written, Emptied };
    struct Case {
        int32_t cap;
        int rc;
        Effect effect;
    } cases[] = {
        {INT32_MIN, ZOREL_OK, Untouched}, {-1, ZOREL_OK, Untouched},        {0, ZOREL_OK, Untouched},
        {1, ZOREL_E_BUFFER, Emptied},     {len, ZOREL_E_BUFFER, Emptied},   {len + 1, ZOREL_OK, Written},
        {INT32_MAX, ZOREL_OK, Written},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cap);
        char out[1024];
        memset(out, '#', sizeof out);
        EXPECT_EQ(trovik_parse_items(page, "", out, c.cap), c.rc);
        EXPECT_EQ(std::string(trovik_result_json()), answer);
        if (c.effect == Written) {
            EXPECT_EQ(std::string(out), answer);
        } else {
            EXPECT_EQ(out[0], c.effect == Emptied ? '\0' : '#');
        }
        EXPECT_EQ(out[len + 1], '#'); // nothing past the answer and its NUL
    }

    // The download refusal has 61 bytes with its NUL.
    static const char refusal[] = "{\"error\":\"ONEDRIVE is read-only: download is not supported\"}";
    for (int32_t cap : {INT32_MIN, -1, 0, 1, (int32_t)sizeof refusal - 1, (int32_t)sizeof refusal, INT32_MAX}) {
        SCOPED_TRACE(cap);
        char out[128];
        memset(out, '#', sizeof out);
        EXPECT_EQ(trovik_download(kSettings, "{}", out, cap), ZOREL_E_NOTSUPPORTED);
        if (cap <= 0)
            EXPECT_EQ(out[0], '#');
        else if (cap < (int32_t)sizeof refusal)
            EXPECT_EQ(out[0], '\0');
        else
            EXPECT_STREQ(out, refusal);
        EXPECT_EQ(out[sizeof refusal], '#');
    }
}

// The buffer grows by doubling and refuses a capacity with the top bit of size_t set (2^63 on 64-bit,
// 2^31 on 32-bit) while it is still short, and any size whose sum with the content overflows. The
// records below claim capacities that no allocation holds; each append must fail before it writes.
TEST(WideBuffer, RefusesCapacitiesPastTheTopBitOfSize)
{
    const size_t top = (SIZE_MAX >> 1) + 1;
    struct Case {
        const char *label;
        size_t n, cap, add;
    } cases[] = {
        {"one byte past a top-bit capacity", top - 1, top, 1},
        {"a full top-bit capacity", top, top, 0},
        {"a capacity above the top bit", top + 5, top + 8, 3},
        {"doubling reaches the top bit below the need", top / 2, top / 2, top},
        {"the largest capacity", SIZE_MAX - 2, SIZE_MAX - 1, 1},
        {"content, addition and NUL overflow", 3, 8, SIZE_MAX - 3},
        {"an addition of SIZE_MAX", 3, 8, SIZE_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        char area[8] = "abc";
        trovik_buf b = {area, c.n, c.cap};
        EXPECT_EQ(trovik_buf_add(&b, "xyz", c.add), -1);
        EXPECT_EQ(b.p, area);
        EXPECT_EQ(b.n, c.n);
        EXPECT_EQ(b.cap, c.cap);
        EXPECT_STREQ(area, "abc");
    }
}

} // namespace
