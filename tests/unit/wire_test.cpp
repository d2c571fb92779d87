// The Graph wire format: children pages into the item list, single items, download URLs, the
// item-list JSON as exact text, and trovik_parse_items through the export with its buffer and slots.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ops_fixture.h"

namespace {

using ops::drive_item;
using ops::kEntryTail;
using ops::page;
using ops::q;

// Everything one parser call reports, besides the items. The message is copied out of the local
// buffer, but next is a heap string that passes to the caller of read_page, who has to free it.
struct Page {
    int rc;
    std::string msg;
    size_t page_n;
    char *next;
};

// Reads one page into acc; the message buffer starts as "untouched" so that success can be seen to
// leave it alone.
Page read_page(const char *body, const char *parent, trovik_items *acc)
{
    char msg[256] = "untouched";
    // An arbitrary count, like the odd pointer below it, that the parser must overwrite. Failure
    // rows expect 0 and null, so a path that forgets to reset its outputs shows up.
    size_t page_n = 777;
    char *next = (char *)"not reset";
    // strlen must not see a null body, so a missing body is passed as null with length 0.
    int rc = trovik_parse_children_page(body, body ? strlen(body) : 0, parent, acc, &page_n, &next, msg, sizeof msg);
    return Page{rc, msg, page_n, next};
}

// Lists the ids in the order of the item array, so comparing with a vector checks the order and
// the absence of repeats at once.
std::vector<std::string> ids_of(const trovik_items &it)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < it.n; i++)
        v.push_back(it.v[i].id);
    return v;
}

// ---- children pages -------------------------------------------------------------------------------

struct PageCase {
    // Shown by SCOPED_TRACE when a row fails, because the rows share the same assertions.
    const char *label;
    const char *body; // null: no body at all
    int rc;
    const char *msg; // "untouched" on success
    // The number of objects found in value[], not of items added: repeats and objects without an
    // id count as well. It can therefore be larger than the size of ids.
    size_t page_n;
    const char *next; // null: no next link
    std::vector<std::string> ids;
};

TEST(WireChildren, PageShapes)
{
    // In the mixed row three objects lack a non-empty string id and one is "B", so the count is 4
    // and a single item is added; the number, string, null, true and array are passed over. With a
    // repeated key the first one decides even if it is unusable: {"id":5,"id":"Z"} is skipped and
    // not read as "Z".
    const PageCase cases[] = {
        {"empty value keeps its next link", R"({"value":[],"@odata.nextLink":"https://graph.microsoft.com/v1.0/n?$skiptoken=2"})",
         ZOREL_OK, "untouched", 0, "https://graph.microsoft.com/v1.0/n?$skiptoken=2", {}},
        {"empty next link is none", R"({"value":[{"id":"A"}],"@odata.nextLink":""})", ZOREL_OK, "untouched", 1,
         nullptr, {"A"}},
        {"next link of another type is none", R"({"value":[],"@odata.nextLink":5})", ZOREL_OK, "untouched", 0,
         nullptr, {}},
        {"same id twice on a page: first wins, both counted",
         R"({"value":[{"id":"A","name":"first"},{"id":"A","name":"second"}]})", ZOREL_OK, "untouched", 2, nullptr,
         {"A"}},
        {"objects without a usable id are counted, other elements are not",
         R"({"value":[{"name":"no id"},{"id":""},{"id":7},1,"s",null,true,[],{"id":"B"}]})", ZOREL_OK, "untouched",
         4, nullptr, {"B"}},
        {"first occurrence of an item's id decides", R"({"value":[{"id":5,"id":"Z"},{"id":"d1","id":"d2"}]})",
         ZOREL_OK, "untouched", 2, nullptr, {"d1"}},
        {"order of first appearance is kept", R"({"value":[{"id":"c"},{"id":"a"},{"id":"b"}]})", ZOREL_OK,
         "untouched", 3, nullptr, {"c", "a", "b"}},
        {"no body", nullptr, ZOREL_E_PROTOCOL, "the children answer is not a JSON object", 0, nullptr, {}},
        {"empty text", "", ZOREL_E_PROTOCOL, "the children answer is not a JSON object", 0, nullptr, {}},
        {"broken JSON", R"({"value":[)", ZOREL_E_PROTOCOL, "the children answer is not a JSON object", 0, nullptr,
         {}},
        {"trailing comma is not strict JSON", R"({"value":[],})", ZOREL_E_PROTOCOL,
         "the children answer is not a JSON object", 0, nullptr, {}},
        {"array root", R"([{"id":"A"}])", ZOREL_E_PROTOCOL, "the children answer is not a JSON object", 0, nullptr,
         {}},
        {"plain text", "The requested resource could not be found.", ZOREL_E_PROTOCOL,
         "the children answer is not a JSON object", 0, nullptr, {}},
        {"empty object", "{}", ZOREL_E_PROTOCOL, "the children answer has no value[]", 0, nullptr, {}},
        {"value is an object", R"({"value":{"id":"A"}})", ZOREL_E_PROTOCOL, "the children answer has no value[]", 0,
         nullptr, {}},
        {"value is null", R"({"value":null,"@odata.nextLink":"https://x/n"})", ZOREL_E_PROTOCOL,
         "the children answer has no value[]", 0, nullptr, {}},
        {"first occurrence of value decides", R"({"value":5,"value":[{"id":"A"}]})", ZOREL_E_PROTOCOL,
         "the children answer has no value[]", 0, nullptr, {}},
        {"error envelope", R"({"error":{"code":"itemNotFound","message":"gone"}})", ZOREL_E_PROTOCOL,
         "the children answer has no value[]", 0, nullptr, {}},
    };
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh list for each row, since ids already in a list would be dropped as repeats.
        trovik_items acc = {};
        Page p = read_page(c.body, "", &acc);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.msg, c.msg);
        EXPECT_EQ(p.page_n, c.page_n);
        if (c.next) {
            // ASSERT and not EXPECT, so that a missing link ends the test before its text is
            // compared.
            ASSERT_NE(p.next, nullptr);
            EXPECT_STREQ(p.next, c.next);
        } else {
            EXPECT_EQ(p.next, nullptr);
        }
        EXPECT_EQ(ids_of(acc), c.ids);
        // The link and the list are released separately, because the link does not belong to the
        // list. On rows without a link this frees null, which does nothing.
        free(p.next);
        trovik_items_free(&acc);
    }
}

TEST(WireChildren, DuplicatesAcrossPagesOfOneListKeepTheFirst)
{
    trovik_items acc = {};
    // The JSON text is a temporary that is gone after this statement. The names are read further
    // down, so the list must hold its own copies.
    Page p1 = read_page(page({drive_item("A", "one"), drive_item("B", "two")}, "https://x/p2").c_str(), "", &acc);
    ASSERT_EQ(p1.rc, ZOREL_OK);
    free(p1.next);
    Page p2 = read_page(page({drive_item("B", "two again"), drive_item("C", "three"), drive_item("A", "x")}).c_str(),
                        "", &acc);
    ASSERT_EQ(p2.rc, ZOREL_OK);
    // All three objects count, although B and A were known from the first page and just C was
    // added.
    EXPECT_EQ(p2.page_n, 3u);
    EXPECT_EQ(p2.next, nullptr);
    EXPECT_EQ(ids_of(acc), (std::vector<std::string>{"A", "B", "C"}));
    // The repeat on the second page carried "two again"; the item keeps the name it was first seen
    // with.
    EXPECT_STREQ(acc.v[1].name, "two");

    // A freed list is empty again and starts a new listing.
    trovik_items_free(&acc);
    // The set of known ids has to go together with the items. If it survived, the "B" of the next
    // page would be dropped as a repeat and the new listing would lack it.
    EXPECT_EQ(acc.n, 0u);
    EXPECT_EQ(acc.v, nullptr);
    EXPECT_EQ(acc.hcap, 0u);
    Page p3 = read_page(page({drive_item("B", "fresh")}).c_str(), "", &acc);
    ASSERT_EQ(p3.rc, ZOREL_OK);
    EXPECT_STREQ(acc.v[0].name, "fresh");
    trovik_items_free(&acc);
}

TEST(WireChildren, IdSetGrowsByDoublingAndStaysHalfEmpty)
{
    trovik_items acc = {};
    // Adds one page with the ids from k<from> up to but not including k<to>. A failed ASSERT
    // inside returns from the lambda alone, so the test itself goes on.
    auto add = [&](int from, int to) {
        std::vector<std::string> items;
        for (int i = from; i < to; i++)
            items.push_back("{\"id\":\"k" + std::to_string(i) + "\"}");
        Page p = read_page(page(items).c_str(), "", &acc);
        ASSERT_EQ(p.rc, ZOREL_OK);
    };
    // The first item creates the set with 128 slots. It may be at most half full, so 64 ids still
    // fit.
    add(0, 1);
    EXPECT_EQ(acc.hcap, 128u);
    add(1, 64);
    EXPECT_EQ(acc.hcap, 128u);
    // The 65th id would need 130 slots to stay within half, so the set doubles to 256.
    add(64, 65);
    EXPECT_EQ(acc.hcap, 256u);
    add(65, 1000);
    EXPECT_EQ(acc.n, 1000u);
    // 1000 ids need at least 2000 slots. 1024 would hold just 512 of them, and the next doubling
    // gives 2048.
    EXPECT_EQ(acc.hcap, 2048u);
    add(0, 1000); // all known: nothing added
    EXPECT_EQ(acc.n, 1000u);
    trovik_items_free(&acc);
}

TEST(WireChildren, ItemCapOf100000SpansPagesAndDropsRepeatsSilently)
{
    std::string body = "{\"value\":[";
    // Builds one page with the ids i0 to i99999. A comma precedes each element except the first,
    // because a trailing one would make the text invalid as strict JSON.
    for (int i = 0; i < 100000; i++)
        body += (i ? ",{\"id\":\"i" : "{\"id\":\"i") + std::to_string(i) + "\"}";
    body += "]}";
    trovik_items acc = {};
    Page p = read_page(body.c_str(), "", &acc);
    // Exactly 100000 items are still accepted; the limit is passed by the next new id.
    ASSERT_EQ(p.rc, ZOREL_OK);
    ASSERT_EQ(acc.n, 100000u);
    // 100000 ids need 200000 slots. 131072 would hold 65536 of them, so the size is 262144.
    EXPECT_EQ(acc.hcap, 262144u);

    // At the cap a repeated id is still dropped without a failure.
    Page repeat = read_page(R"({"value":[{"id":"i7"},{"id":"i99999"}],"@odata.nextLink":"https://x/n"})", "", &acc);
    // The repeat check has to come before the limit check. In the other order these two known ids
    // would fail the page although nothing is added.
    EXPECT_EQ(repeat.rc, ZOREL_OK);
    EXPECT_EQ(repeat.msg, "untouched");
    free(repeat.next);

    // The 100001st distinct id fails the page, its next link is dropped, the list keeps its items.
    Page over = read_page(R"({"value":[{"id":"i3"},{"id":"new"}],"@odata.nextLink":"https://x/n"})", "", &acc);
    // "i3" is known and dropped, then "new" is over the limit. The items gathered so far remain in
    // the list, so it still has to be freed after a failure.
    EXPECT_EQ(over.rc, ZOREL_E_PROTOCOL);
    EXPECT_EQ(over.msg, "folder has more than 100000 items");
    EXPECT_EQ(over.next, nullptr);
    EXPECT_EQ(acc.n, 100000u);
    EXPECT_STREQ(acc.v[99999].id, "i99999");
    trovik_items_free(&acc);
}

// ---- one driveItem into one item --------------------------------------------------------------------

struct Want {
    // The members are in the order in which the table rows fill them: id, name, virtual path,
    // size, time and folder flag. Moving one would silently change what the rows mean.
    std::string id, name, vpath;
    // A size of -1 means unknown, since 0 is a real size. A time of 0 stands for a missing or
    // unreadable date.
    long long size, mtime;
    int is_dir;
};

// Compares all six fields with EXPECT, so one run reports every field that is off and not just the
// first.
void expect_item(const trovik_item &e, const Want &w)
{
    EXPECT_STREQ(e.id, w.id.c_str());
    EXPECT_STREQ(e.name, w.name.c_str());
    EXPECT_STREQ(e.vpath, w.vpath.c_str());
    EXPECT_EQ(e.size, w.size);
    EXPECT_EQ(e.mtime_ms, w.mtime);
    EXPECT_EQ(e.is_dir, w.is_dir);
}

struct FieldCase {
    const char *item; // one driveItem object
    // Text put in front of the name in the virtual path. Null and "" give the same result,
    // "/name".
    const char *parent;
    Want want;
};

TEST(WireChildren, FieldsOfADriveItem)
{
    // A size is cut toward zero, so 12.9 gives 12 and -0.5 gives 0, while -5 stays below zero and
    // becomes -1. 9223372036854775807 is the largest signed 64-bit value and is kept; 1e19 is
    // beyond it and becomes -1. Without a usable name the last segment of the id is taken: "a/b"
    // gives "b", and "abc/" ends in an empty segment, which leads to "item".
    const FieldCase cases[] = {
        // size: whole numbers, truncated reals, everything else is unknown (-1)
        {R"({"id":"s1","name":"a","size":12.9})", "", {"s1", "a", "/a", 12, 0, 0}},
        {R"({"id":"s2","name":"a","size":-5})", "", {"s2", "a", "/a", -1, 0, 0}},
        {R"({"id":"s3","name":"a","size":"123"})", "", {"s3", "a", "/a", -1, 0, 0}},
        {R"({"id":"s4","name":"a"})", "", {"s4", "a", "/a", -1, 0, 0}},
        {R"({"id":"s5","name":"a","size":18446744073709551615})", "", {"s5", "a", "/a", -1, 0, 0}},
        {R"({"id":"s6","name":"a","size":-0.5})", "", {"s6", "a", "/a", 0, 0, 0}},
        {R"({"id":"s7","name":"a","size":0})", "", {"s7", "a", "/a", 0, 0, 0}},
        {R"({"id":"s8","name":"a","size":9223372036854775807})", "", {"s8", "a", "/a", 9223372036854775807LL, 0, 0}},
        {R"({"id":"s9","name":"a","size":1e19})", "", {"s9", "a", "/a", -1, 0, 0}},
        {R"({"id":"sa","name":"a","size":3.0})", "", {"sa", "a", "/a", 3, 0, 0}},
        {R"({"id":"sb","name":"a","size":null})", "", {"sb", "a", "/a", -1, 0, 0}},
        {R"({"id":"sc","name":"a","size":true})", "", {"sc", "a", "/a", -1, 0, 0}},
        {R"({"id":"sd","name":"a","size":5,"size":"x"})", "", {"sd", "a", "/a", 5, 0, 0}},
        // folder facet: only an object marks a folder
        {R"({"id":"f1","name":"d","folder":{}})", "", {"f1", "d", "/d", -1, 0, 1}},
        {R"({"id":"f2","name":"d","folder":{"childCount":3},"size":40})", "", {"f2", "d", "/d", 40, 0, 1}},
        {R"({"id":"f3","name":"d","folder":null})", "", {"f3", "d", "/d", -1, 0, 0}},
        {R"({"id":"f4","name":"d","folder":true})", "", {"f4", "d", "/d", -1, 0, 0}},
        {R"({"id":"f5","name":"d","folder":[]})", "", {"f5", "d", "/d", -1, 0, 0}},
        {R"({"id":"f6","name":"d","file":{"mimeType":"audio/flac"}})", "", {"f6", "d", "/d", -1, 0, 0}},
        // modification time
        {R"({"id":"t1","name":"a","lastModifiedDateTime":"2024-01-02T03:04:05.123Z"})", "",
         {"t1", "a", "/a", -1, 1704164645123LL, 0}},
        {R"({"id":"t2","name":"a","lastModifiedDateTime":"2024-01-02T05:04:05.123+02:00"})", "",
         {"t2", "a", "/a", -1, 1704171845123LL, 0}},
        {R"({"id":"t3","name":"a","lastModifiedDateTime":"yesterday"})", "", {"t3", "a", "/a", -1, 0, 0}},
        {R"({"id":"t4","name":"a","lastModifiedDateTime":1704164645})", "", {"t4", "a", "/a", -1, 0, 0}},
        // name: cleaned, or the last segment of the id, or "item"
        {R"({"id":"01ABC"})", "", {"01ABC", "01ABC", "/01ABC", -1, 0, 0}},
        {R"({"id":"a/b"})", "", {"a/b", "b", "/b", -1, 0, 0}},
        {R"({"id":"abc/"})", "", {"abc/", "item", "/item", -1, 0, 0}},
        {R"({"id":"n1","name":""})", "", {"n1", "n1", "/n1", -1, 0, 0}},
        {R"({"id":"n2","name":".."})", "", {"n2", "n2", "/n2", -1, 0, 0}},
        {R"({"id":"n3","name":42})", "", {"n3", "n3", "/n3", -1, 0, 0}},
        {R"({"id":"n4","name":"AC/DC\tlive"})", "", {"n4", "AC\xE2\x88\x95" "DC_live", "/AC\xE2\x88\x95" "DC_live", -1, 0, 0}},
        {R"({"id":"n5","name":"...","size":1})", "", {"n5", "...", "/...", 1, 0, 0}},
        {R"({"id":"n7","name":5,"name":"late","folder":{},"folder":null})", "", {"n7", "n7", "/n7", -1, 0, 1}},
        {R"({"id":"n6","name":"caf\u00e9 \ud83c\udfb5.mp3"})", "",
         {"n6", "caf\xC3\xA9 \xF0\x9F\x8E\xB5.mp3", "/caf\xC3\xA9 \xF0\x9F\x8E\xB5.mp3", -1, 0, 0}},
        // virtual path: the parent exactly as given, then "/" and the name
        {R"({"id":"v1","name":"song.mp3"})", "Music", {"v1", "song.mp3", "Music/song.mp3", -1, 0, 0}},
        {R"({"id":"v2","name":"song.mp3"})", "/Music/", {"v2", "song.mp3", "/Music//song.mp3", -1, 0, 0}},
        {R"({"id":"v3","name":"song.mp3"})", nullptr, {"v3", "song.mp3", "/song.mp3", -1, 0, 0}},
        {R"({"id":"v4","name":"song.mp3"})", "ABC!123", {"v4", "song.mp3", "ABC!123/song.mp3", -1, 0, 0}},
    };
    for (const FieldCase &c : cases) {
        SCOPED_TRACE(c.item);
        trovik_items acc = {};
        // Wraps the object into a page of one element, so the fields go through the same parser as
        // a real listing. The page has no next link, so there is none to free.
        Page p = read_page(("{\"value\":[" + std::string(c.item) + "]}").c_str(), c.parent, &acc);
        ASSERT_EQ(p.rc, ZOREL_OK) << p.msg;
        ASSERT_EQ(acc.n, 1u);
        expect_item(acc.v[0], c.want);
        trovik_items_free(&acc);
    }
}

TEST(WireChildren, NameLengthLimitIs1024BytesBeforeSubstitution)
{
    // 1023 letters and a slash make exactly 1024 bytes, the most that is accepted. The cleaned
    // name is longer, 1023 + 3 = 1026 bytes, and is not measured again.
    std::string name1024(1023, 'n');
    name1024 += "/"; // becomes three bytes, still usable
    std::string name1025(1025, 'n');
    trovik_items acc = {};
    Page p = read_page(page({drive_item("long1", name1024), drive_item("long2", name1025)}).c_str(), "", &acc);
    ASSERT_EQ(p.rc, ZOREL_OK);
    ASSERT_EQ(acc.n, 2u);
    EXPECT_EQ(std::string(acc.v[0].name), std::string(1023, 'n') + "\xE2\x88\x95");
    // The name of 1025 bytes is not shortened. It is dropped as a whole and the id takes its
    // place.
    EXPECT_STREQ(acc.v[1].name, "long2");
    trovik_items_free(&acc);
}

// ---- single items -------------------------------------------------------------------------------------

TEST(WireSingleItem, AnswersAndRefusals)
{
    // An "error" member that is an object is refused before the id is looked at, so
    // {"error":{},"id":"Q"} fails, while an error that is a plain string is ignored. The id is
    // then required, unlike in a listing, where an object without one is merely skipped.
    struct Case {
        const char *body;
        int rc;
        const char *msg;
        const char *id; // on success
    } cases[] = {
        {R"({"id":"X1","name":"a.flac","size":10})", ZOREL_OK, "untouched", "X1"},
        {R"({"error":"just a string","id":"Z9"})", ZOREL_OK, "untouched", "Z9"},
        {R"({"error":{"code":"itemNotFound","message":"gone"}})", ZOREL_E_PROTOCOL,
         "the item answer is an error envelope", nullptr},
        {R"({"error":{},"id":"Q"})", ZOREL_E_PROTOCOL, "the item answer is an error envelope", nullptr},
        {"{}", ZOREL_E_PROTOCOL, "a driveItem carries no id", nullptr},
        {R"({"id":"","name":"x"})", ZOREL_E_PROTOCOL, "a driveItem carries no id", nullptr},
        {R"([{"id":"X"}])", ZOREL_E_PROTOCOL, "the item answer is not a JSON object", nullptr},
        {"not json", ZOREL_E_PROTOCOL, "the item answer is not a JSON object", nullptr},
        {nullptr, ZOREL_E_PROTOCOL, "the item answer is not a JSON object", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body ? c.body : "(null)");
        trovik_item e = {};
        // These values must not survive a failure. The refused rows expect zeros, so the parser
        // has to clear the item and cannot just return early.
        e.size = 77;
        e.mtime_ms = 5;
        e.is_dir = 1;
        char msg[256] = "untouched";
        // The buffer size goes along with the buffer so that the message can be bounded, and the
        // null parent stands for the root.
        int rc = trovik_parse_single_item(c.body, c.body ? strlen(c.body) : 0, nullptr, &e, msg, sizeof msg);
        EXPECT_EQ(rc, c.rc);
        EXPECT_STREQ(msg, c.msg);
        if (c.id) {
            EXPECT_STREQ(e.id, c.id);
        } else {
            EXPECT_EQ(e.id, nullptr);
            EXPECT_EQ(e.name, nullptr);
            EXPECT_EQ(e.vpath, nullptr);
            EXPECT_EQ(e.size, 0);
            EXPECT_EQ(e.mtime_ms, 0);
            EXPECT_EQ(e.is_dir, 0);
        }
        // Also called after a refused answer, where the three pointers are null, so no branch on
        // the result is needed.
        trovik_item_free(&e);
    }
}

TEST(WireSingleItem, FullItemWithParent)
{
    const char *body = R"({"id":"01F!7","name":"Live Set","folder":{"childCount":0},"size":2048,)"
                       R"("lastModifiedDateTime":"2021-06-15T08:30:00Z"})";
    trovik_item e = {};
    char msg[64] = "";
    ASSERT_EQ(trovik_parse_single_item(body, strlen(body), "Shows", &e, msg, sizeof msg), ZOREL_OK);
    // The parent "Shows" is joined with a slash to "Shows/Live Set", and 2021-06-15T08:30:00Z is
    // 1623745800 seconds after the epoch, times 1000. The empty childCount does not matter: having
    // the folder object makes it a folder.
    expect_item(e, {"01F!7", "Live Set", "Shows/Live Set", 2048, 1623745800000LL, 1});
    trovik_item_free(&e);
    // Freeing also clears the pointers, which is what makes the second call below harmless.
    EXPECT_EQ(e.id, nullptr);
    trovik_item_free(&e); // a freed item may be freed again
}

TEST(WireSingleItem, DownloadUrlOfADriveItem)
{
    // The first property is preferred, but only if it is a non-empty string. With "" or 5 in it
    // the second one is used, and if that fails too, or the value is not an object, there is no
    // URL.
    struct Case {
        const char *json;
        const char *url; // null: none
    } cases[] = {
        {R"({"@microsoft.graph.downloadUrl":"https://a/1","@content.downloadUrl":"https://b/2"})", "https://a/1"},
        {R"({"@microsoft.graph.downloadUrl":"","@content.downloadUrl":"https://b/2"})", "https://b/2"},
        {R"({"@microsoft.graph.downloadUrl":5,"@content.downloadUrl":"https://b/2"})", "https://b/2"},
        {R"({"@content.downloadUrl":"https://b/2?tempauth=xyz"})", "https://b/2?tempauth=xyz"},
        {R"({"@content.downloadUrl":""})", nullptr},
        {R"({"id":"X","name":"a"})", nullptr},
        {"{}", nullptr},
        {R"(["https://a/1"])", nullptr},
        {R"("https://a/1")", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        yyjson_doc *doc = yyjson_read(c.json, strlen(c.json), 0);
        ASSERT_NE(doc, nullptr);
        char *url = trovik_download_url_of(yyjson_doc_get_root(doc));
        if (c.url) {
            ASSERT_NE(url, nullptr);
            EXPECT_STREQ(url, c.url);
        } else {
            EXPECT_EQ(url, nullptr);
        }
        // The URL is a heap string of its own and not a part of the document, so it is released
        // with free and apart from the document.
        free(url);
        yyjson_doc_free(doc);
    }
    EXPECT_EQ(trovik_download_url_of(nullptr), nullptr);
}

// ---- item-list JSON -------------------------------------------------------------------------------

// A realistic page: a folder, names with quotes, a backslash, a tab, Unicode, an id with a control
// byte, a duplicate and a next link that must not be followed.
const std::string kPage = page(
    {drive_item("F1!100", "Live Sets",
                R"("folder":{"childCount":3},"size":7340032,"lastModifiedDateTime":"2021-06-15T08:30:00Z")"),
     drive_item("F1!101", "Say \"Hi\" \\ back\ttab.mp3",
                R"("size":12.9,"lastModifiedDateTime":"2024-01-02T03:04:05.123Z","file":{"mimeType":"audio/mpeg"})"),
     R"({"id":"ctl\u0001id","name":"Ünïcødé 音楽.flac"})", drive_item("F1!101", "again")},
    "https://graph.microsoft.com/v1.0/me/drive/items/F1!99/children?$skiptoken=abc");

std::string page_json(const std::string &parent_text, const char *parent_id_json)
{
    // An empty parent gives paths such as "/Live Sets", and "F1!99" gives "F1!99/Live Sets".
    std::string pre = parent_text.empty() ? "/" : parent_text + "/";
    // The parent id arrives as finished JSON, quotes included, so that the caller can also ask for
    // the bare word null.
    std::string pid = std::string(",\"parent_id\":") + parent_id_json;
    return std::string("{\"items\":[") +                                                                   //
           "{\"name\":\"Live Sets\",\"path\":\"" + pre + "Live Sets\",\"folder\":true,\"kind\":\"dir\"," + //
           "\"size\":7340032,\"mtime_ms\":1623745800000,\"id\":\"F1!100\",\"backend_id\":\"F1!100\"" + pid +
           kEntryTail + "," +                                                                              //
           "{\"name\":\"Say \\\"Hi\\\" \\\\ back_tab.mp3\",\"path\":\"" + pre +
           "Say \\\"Hi\\\" \\\\ back_tab.mp3\",\"folder\":false,\"kind\":\"file\"," +
           "\"size\":12,\"mtime_ms\":1704164645123,\"id\":\"F1!101\",\"backend_id\":\"F1!101\"" + pid + kEntryTail +
           "," +                                                                                            //
           "{\"name\":\"Ünïcødé 音楽.flac\",\"path\":\"" + pre + "Ünïcødé 音楽.flac\",\"folder\":false,\"kind\":\"file\"," +
           "\"size\":-1,\"mtime_ms\":0,\"id\":\"ctl\\u0001id\",\"backend_id\":\"ctl\\u0001id\"" + pid + kEntryTail +
           "]}";
}

TEST(WireItemsJson, ExactText)
{
    trovik_items acc = {};
    Page p = read_page(kPage.c_str(), "", &acc);
    ASSERT_EQ(p.rc, ZOREL_OK);
    // The link is released without being used; listing further pages is not the job of the parser.
    free(p.next);
    trovik_buf b = {};
    ASSERT_EQ(trovik_items_json(&b, &acc, "F1!99"), 0);
    // The paths start at "/" although the parent id is "F1!99". Paths are fixed when the page is
    // parsed, while the parent id comes from the call that writes the JSON, so the two can differ.
    EXPECT_EQ(std::string(b.p), page_json("", "\"F1!99\""));
    trovik_buf_free(&b);
    ASSERT_EQ(trovik_items_json(&b, &acc, nullptr), 0);
    // A null parent id is written as null, without quotes. The single entry further down passes ""
    // and gets an empty string instead.
    EXPECT_EQ(std::string(b.p), page_json("", "null"));
    trovik_buf_free(&b);

    // One entry appends to what the buffer holds.
    ASSERT_EQ(trovik_buf_adds(&b, "pre:"), 0);
    // Writes the object alone, without the "items" wrapper, and keeps the "pre:" already in the
    // buffer.
    ASSERT_EQ(trovik_item_json(&b, &acc.v[0], ""), 0);
    EXPECT_EQ(std::string(b.p),
              "pre:{\"name\":\"Live Sets\",\"path\":\"/Live Sets\",\"folder\":true,\"kind\":\"dir\",\"size\":7340032,"
              "\"mtime_ms\":1623745800000,\"id\":\"F1!100\",\"backend_id\":\"F1!100\",\"parent_id\":\"\"" +
                  std::string(kEntryTail));
    trovik_buf_free(&b);
    trovik_items_free(&acc);

    trovik_items none = {};
    ASSERT_EQ(trovik_items_json(&b, &none, "x"), 0);
    // An empty list still gives the complete wrapper, so a reader of the JSON finds the array in
    // any case.
    EXPECT_STREQ(b.p, "{\"items\":[]}");
    trovik_buf_free(&b);
}

// ---- trovik_parse_items ---------------------------------------------------------------------------

TEST(WireParseItems, ConvertsOnlyTheGivenPage)
{
    // Filled with 'x' so that a missing terminator would show: reading the buffer as a C string
    // would run on into the filler and the comparison would fail.
    std::vector<char> out(1 << 16, 'x');
    ASSERT_EQ(trovik_parse_items(kPage.c_str(), "F1!99", out.data(), (int32_t)out.size()), ZOREL_OK);
    // Here one argument serves both purposes: "F1!99" is the prefix of the paths and the parent
    // id.
    const std::string want = page_json("F1!99", "\"F1!99\"");
    EXPECT_EQ(std::string(out.data()), want);
    // The same text is available through the result slot, so the caller's buffer is just a second
    // way to get it. The calls below pass no buffer and rely on the slot.
    EXPECT_EQ(std::string(trovik_result_json()), want);
    EXPECT_STREQ(trovik_last_error(), "");

    // A null parent shapes the paths like the root and gives "parent_id":"" in every entry.
    ASSERT_EQ(trovik_parse_items(kPage.c_str(), nullptr, nullptr, 0), ZOREL_OK);
    EXPECT_EQ(std::string(trovik_result_json()), page_json("", "\"\""));
    ASSERT_EQ(trovik_parse_items(kPage.c_str(), "", nullptr, 0), ZOREL_OK);
    EXPECT_EQ(std::string(trovik_result_json()), page_json("", "\"\""));

    ASSERT_EQ(trovik_parse_items(R"({"value":[]})", "p", nullptr, 0), ZOREL_OK);
    EXPECT_STREQ(trovik_result_json(), "{\"items\":[]}");
}

TEST(WireParseItems, BufferRule)
{
    const std::string want = page_json("P", "\"P\"");
    // The length without the terminator, so len + 1 is the smallest capacity that fits.
    const int32_t len = (int32_t)want.size();
    // A capacity of len is one byte short and fails, with the buffer set to empty text and not to
    // a cut piece of JSON. A null buffer or a capacity of zero or less means that no copy is
    // wanted, which is a success that leaves the buffer alone.
    struct Case {
        int32_t cap;
        bool buffer;
        int rc;
        const char *out; // expected buffer text; null: untouched
        const char *error;
    } cases[] = {
        {len + 1, true, ZOREL_OK, want.c_str(), ""},
        {len + 100, true, ZOREL_OK, want.c_str(), ""},
        {len, true, ZOREL_E_BUFFER, "", "output buffer too small"},
        {1, true, ZOREL_E_BUFFER, "", "output buffer too small"},
        {0, true, ZOREL_OK, nullptr, ""},
        {-5, true, ZOREL_OK, nullptr, ""},
        {0, false, ZOREL_OK, nullptr, ""},
        {len + 1, false, ZOREL_OK, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "cap " << c.cap << (c.buffer ? " with buffer" : " without buffer"));
        // 200 spare bytes cover the largest capacity in the table, len + 100. The filler makes an
        // untouched buffer recognisable.
        std::vector<char> out(len + 200, 'x');
        // Ends the filler, so that the buffer can be read as a C string even when the call writes
        // nothing.
        out.back() = '\0';
        const std::string before(out.data());
        EXPECT_EQ(trovik_parse_items(kPage.c_str(), "P", c.buffer ? out.data() : nullptr, c.cap), c.rc);
        EXPECT_EQ(std::string(out.data()), c.out ? std::string(c.out) : before);
        // Holds for the failing rows too: when the buffer is too small the full result stays in
        // the slot, and the caller can fetch it there without parsing again.
        EXPECT_EQ(std::string(trovik_result_json()), want);
        EXPECT_STREQ(trovik_last_error(), c.error);
    }
}

TEST(WireParseItems, FailuresLeaveTheBufferAndEmptyTheResult)
{
    struct Case {
        const char *body;
        int rc;
        const char *error;
    } cases[] = {
        {nullptr, ZOREL_E_PROTOCOL, "body is NULL"},
        {"", ZOREL_E_PROTOCOL, "the children answer is not a JSON object"},
        {"<html>", ZOREL_E_PROTOCOL, "the children answer is not a JSON object"},
        {R"({"error":{"code":"itemNotFound"}})", ZOREL_E_PROTOCOL, "the children answer has no value[]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body ? c.body : "(null)");
        // A success first fills the slot, so the empty result checked below must come from the
        // failing call and not from a slot that was never used.
        ASSERT_EQ(trovik_parse_items(R"({"value":[{"id":"A"}]})", nullptr, nullptr, 0), ZOREL_OK);
        ASSERT_STRNE(trovik_result_json(), "");
        char out[64] = "untouched";
        EXPECT_EQ(trovik_parse_items(c.body, "p", out, sizeof out), c.rc);
        // A refused body leaves the buffer as it was. This differs from a buffer that is too
        // small, which is set to empty text.
        EXPECT_STREQ(out, "untouched");
        EXPECT_STREQ(trovik_result_json(), "");
        EXPECT_STREQ(trovik_last_error(), c.error);
    }
}

TEST(WireParseItems, SlotsBelongToTheCallingThread)
{
    ASSERT_EQ(trovik_parse_items(R"({"value":[{"id":"main"}]})", nullptr, nullptr, 0), ZOREL_OK);
    std::string other_result, other_error;
    // The thread runs while the main thread's slot holds a result. It reads its own slot before
    // its first parse, which must be empty, and then causes an error of its own. Both texts are
    // copied into strings while the thread still runs, because its slots may end with it.
    std::thread t([&] {
        other_result = trovik_result_json();
        trovik_parse_items(nullptr, nullptr, nullptr, 0);
        other_error = trovik_last_error();
    });
    // The strings written by the thread may be read after the join and not before; it also makes
    // sure that the error has happened when the main slots are checked.
    t.join();
    EXPECT_EQ(other_result, "");
    EXPECT_EQ(other_error, "body is NULL");
    // The failed parse in the other thread neither cleared this result nor set an error here.
    EXPECT_NE(std::string(trovik_result_json()).find("\"id\":\"main\""), std::string::npos);
    EXPECT_STREQ(trovik_last_error(), "");
}

} // namespace
