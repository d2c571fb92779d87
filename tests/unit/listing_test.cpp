// The packed listing against the item model: the same pages read into a trovik_listing and written in
// place give byte for byte the list document that trovik_parse_children_page and trovik_items_json give,
// with the same first occurrences, failures and messages, for parents and items that need escapes.

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "ops_fixture.h"
#include "trovik_internal.h"

namespace {

using ops::q;

struct rng {
    uint64_t s;
    uint64_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return s >> 33;
    }
    size_t below(size_t n) { return (size_t)(next() % n); }
};

struct outcome {
    int rc;
    std::string json; // the list document, or the message of a failure
};

outcome via_items(const std::vector<std::string> &pages, const char *parent)
{
    trovik_items acc = {};
    char msg[256] = "";
    int rc = ZOREL_OK;
    for (const std::string &p : pages) {
        size_t page_n = 0;
        char *next = nullptr;
        rc = trovik_parse_children_page(p.data(), p.size(), parent, &acc, &page_n, &next, msg, sizeof msg);
        free(next);
        if (rc != ZOREL_OK)
            break;
    }
    trovik_buf b = {};
    if (rc == ZOREL_OK) {
        EXPECT_EQ(trovik_items_json(&b, &acc, parent), 0);
    }
    outcome o{rc, rc == ZOREL_OK ? std::string(b.p, b.n) : msg};
    trovik_buf_free(&b);
    trovik_items_free(&acc);
    return o;
}

outcome via_listing(const std::vector<std::string> &pages, const char *parent)
{
    trovik_listing l = {};
    char msg[256] = "";
    int rc = ZOREL_OK;
    for (const std::string &p : pages) {
        yyjson_doc *doc = yyjson_read(p.data(), p.size(), 0);
        char *next = nullptr;
        rc = trovik_listing_page(&l, yyjson_doc_get_root(doc), &next, msg, sizeof msg);
        yyjson_doc_free(doc);
        free(next);
        if (rc != ZOREL_OK)
            break;
    }
    trovik_buf b = {};
    if (rc == ZOREL_OK) {
        EXPECT_EQ(trovik_listing_json(&l, parent, &b), 0);
    }
    outcome o{rc, rc == ZOREL_OK ? std::string(b.p, b.n) : msg};
    trovik_buf_free(&b);
    trovik_listing_free(&l);
    return o;
}

// The listing's outcome, checked against the item model's.
outcome expect_same(const std::vector<std::string> &pages, const char *parent)
{
    outcome want = via_items(pages, parent);
    outcome got = via_listing(pages, parent);
    EXPECT_EQ(got.rc, want.rc);
    EXPECT_EQ(got.json, want.json);
    return got;
}

std::string piece(rng &r)
{
    static const char *const pieces[] = {"a",  "Zz", " ",  "\"",       "\\",   "/",  "\x01", "\t", "\x7f",
                                         ".",  "..", "-",  "\xC3\xA9", "\xE2\x99\xAB", "\xF0\x9F\x8E\xB5",
                                         "x1", "!",  "%2F"};
    return pieces[r.below(sizeof pieces / sizeof pieces[0])];
}

std::string text(rng &r, size_t max_pieces)
{
    std::string s;
    for (size_t n = r.below(max_pieces + 1); n > 0; n--)
        s += piece(r);
    return s;
}

// One element of "value": mostly driveItems with ids from a small pool (so that ids repeat across pages),
// sometimes an element that is not an object or an item without a usable id.
std::string element(rng &r)
{
    switch (r.below(16)) {
    case 0:
        return "42";
    case 1:
        return "{\"name\":\"no id\"}";
    case 2:
        return "{\"id\":\"\",\"name\":\"empty id\"}";
    case 3:
        return "{\"id\":\"x\\u0000" + std::to_string(r.below(3)) + "\"}"; // compared up to the NUL
    }
    std::string id = "ID" + std::to_string(r.below(400));
    if (r.below(4) == 0)
        id = "dir/" + id;
    if (r.below(5) == 0)
        id += "\"\\q";
    std::string o = "{\"id\":" + q(id);
    if (r.below(6)) // a name of more than 1024 bytes, "." and ".." fall back to the id's last segment
        o += ",\"name\":" + q(r.below(8) ? text(r, 6) : std::string(1100, 'n'));
    static const char *const sizes[] = {"", ",\"size\":12", ",\"size\":-5", ",\"size\":12.9", ",\"size\":\"7\"",
                                        ",\"size\":18446744073709551615"};
    o += sizes[r.below(6)];
    static const char *const folders[] = {"", ",\"folder\":{}", ",\"folder\":{\"childCount\":3}", ",\"folder\":true"};
    o += folders[r.below(4)];
    if (r.below(2))
        o += ",\"lastModifiedDateTime\":\"2024-0" + std::to_string(1 + r.below(9)) + "-02T03:04:05.678Z\"";
    return o + "}";
}

std::string page_of(rng &r, size_t elements)
{
    std::string o = "{\"value\":[";
    for (size_t i = 0; i < elements; i++)
        o += (i ? "," : "") + element(r);
    return o + "],\"@odata.nextLink\":\"https://graph.microsoft.com/v1.0/next\"}";
}

TEST(Listing, MatchesTheItemModelForEveryParent)
{
    const char *const parents[] = {"", "/Music", "/caf\xC3\xA9/\"q\"\\", "01ABC!12", "a\x7f" "b", "/"};
    rng r{7};
    for (const char *parent : parents) {
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE(std::string(parent) + " round " + std::to_string(round));
            std::vector<std::string> pages;
            for (size_t n = 1 + r.below(4); n > 0; n--)
                pages.push_back(page_of(r, r.below(60)));
            EXPECT_EQ(expect_same(pages, parent).rc, ZOREL_OK);
        }
    }
}

TEST(Listing, EmptyListsAndBrokenPages)
{
    EXPECT_EQ(expect_same({}, "").json, "{\"items\":[]}");
    EXPECT_EQ(expect_same({"{\"value\":[]}"}, "/Rock").json, "{\"items\":[]}");
    const std::vector<std::vector<std::string>> failing = {
        {"[1]"},
        {"{\"value\":[{\"id\":\"a\"}]}", "not json"},
        {"{\"value\":{}}"},
        {"{}"},
        {"{\"error\":{\"code\":\"itemNotFound\"}}"},
    };
    for (const auto &pages : failing) {
        SCOPED_TRACE(pages.back());
        EXPECT_EQ(expect_same(pages, "").rc, ZOREL_E_PROTOCOL);
    }
}

// A document past 1 MiB takes its exact size, and the 100001st distinct id fails the page as in the item model.
TEST(Listing, LargeListsAndTheItemCap)
{
    std::vector<std::string> pages;
    for (int p = 0; p < 51; p++) {
        std::string o = "{\"value\":[";
        for (int i = 0; i < 2000; i++)
            o += (i ? ",{\"id\":\"" : "{\"id\":\"") + std::to_string(p * 2000 + i) + "\",\"name\":\"n\\\"" +
                 std::to_string(i) + "\"}";
        pages.push_back(o + "]}");
    }
    std::vector<std::string> within(pages.begin(), pages.begin() + 50);
    outcome all = expect_same(within, "/Big");
    EXPECT_EQ(all.rc, ZOREL_OK);
    EXPECT_GT(all.json.size(), (size_t)1 << 20);
    outcome over = expect_same(pages, "/Big");
    EXPECT_EQ(over.rc, ZOREL_E_PROTOCOL);
    EXPECT_EQ(over.json, "folder has more than 100000 items");
}

} // namespace
