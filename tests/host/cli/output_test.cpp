/*
 * Checks the text table of a listing and the reader that walks a JSON item list entry by entry.
 * The table tests compare whole rows, so a changed column width shows at once. The list test runs
 * the counter and the walker over the same text and expects them to agree.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace trovik {
namespace {

TEST(Table, RowsLineUpUnderTheHead)
{
    const std::string head = table_head();
    EXPECT_EQ(head, "KIND        SIZE  MODIFIED          PATH\n");
    // 1536 bytes are 1.5 times 1024, hence 1.5 KiB. The folder's size of -1 and both times of 0
    // print as a dash.
    ListedItem file{"a b.wav", "", "", false, 1536, 0};
    ListedItem dir{"Music", "", "", true, -1, 0};
    EXPECT_EQ(item_row(file, "/x/a b.wav"), "file     1.5 KiB  -                 /x/a b.wav\n");
    EXPECT_EQ(item_row(dir, "/x/Music/"), "dir            -  -                 /x/Music/\n");
    // A size wider than its column pushes the row along instead of cutting it.
    EXPECT_EQ(table_row("file", "12345678901", "-", "n"), "file  12345678901  -                 n\n");
}

TEST(Table, TimesAreLocalMinutes)
{
    // The value is copied before setenv, which may overwrite or free the text that getenv points
    // to.
    const char *was = std::getenv("TZ");
    std::string saved = was ? was : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; the expected times hold for UTC only.
    tzset();
    EXPECT_EQ(human_time(1798104600000), "2026-12-24 09:30");
    EXPECT_EQ(human_time(0), "-");
    EXPECT_EQ(human_time(-5), "-");
    // The extra 999 ms stay within the same minute.
    ListedItem e{"n", "", "", false, 0, 1798104600999};
    EXPECT_EQ(item_row(e, "n"), "file         0 B  2026-12-24 09:30  n\n");
    // A TZ that was unset is unset again, not left as an empty string.
    was ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    tzset();
}

TEST(ItemList, EntriesReadOneByOneWithoutADocumentOfTheList)
{
    struct Case {
        const char *json;
        std::vector<std::string> entries; // none for no item list
        // Tells an empty list, which has a count of 0, from text that is no item list and has no
        // count.
        bool list;
    } cases[] = {
        {R"({"items":[]})", {}, true},
        {R"({"items":[{"name":"a \"b\" \u00e9"},{"name":"c","folder":true}]})",
         {R"({"name":"a \"b\" \u00e9"})", R"({"name":"c","folder":true})"}, true},
        {" { \"items\" : [ {\"a\":[1,-2.5e3,{\"b\":null}]} , 3 ] }\n", {R"({"a":[1,-2.5e3,{"b":null}]})", "3"}, true},
        // Other members are passed over; the first "items" counts, as a document lookup finds it.
        {R"({"x":{"items":[9]},"items":[true],"items":[1,2]})", {"true"}, true},
        {"", {}, false},
        {"{}", {}, false},
        {"[]", {}, false},
        {R"({"other":1})", {}, false},
        {R"({"items":{}})", {}, false},
        {R"({"items":[1,]})", {}, false},
        {R"({"items":[1])", {}, false},
        {R"({"items":[1]} x)", {}, false},
        {R"({"items":["a]})", {}, false},
        {"{\"items\":[\"a\tb\"]}", {}, false}, // a control byte inside a string
        {R"({"items":[tru]})", {}, false},
    };
    for (const Case &c : cases) {
        // The whole text is judged, not just the entries: a missing brace or a stray x after the
        // end leaves no count, even where the array itself reads well.
        std::optional<size_t> n = listed_entry_count(c.json);
        EXPECT_EQ(n.has_value(), c.list) << c.json;
        if (!c.list)
            continue;
        std::vector<std::string> got;
        EXPECT_TRUE(each_listed_entry(c.json, [&](std::string_view e) { got.emplace_back(e); }));
        EXPECT_EQ(got, c.entries) << c.json;
        EXPECT_EQ(*n, c.entries.size());
    }
    ListedItem e = listed_item(R"({"name":"a.wav","id":"X1","folder":false,"size":12,"mtime_ms":5})");
    EXPECT_EQ(e.name, "a.wav");
    EXPECT_EQ(e.id, "X1");
    EXPECT_FALSE(e.dir);
    EXPECT_EQ(e.size, 12);
    EXPECT_EQ(e.mtime_ms, 5);
}

} // namespace
} // namespace trovik
