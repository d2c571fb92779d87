#include "cli/output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace trovik {
namespace {

TEST(Table, RowsLineUpUnderTheHead)
{
    const std::string head = table_head();
    EXPECT_EQ(head, "KIND        SIZE  MODIFIED          PATH\n");
    ListedItem file{"a b.wav", "", "", false, 1536, 0};
    ListedItem dir{"Music", "", "", true, -1, 0};
    EXPECT_EQ(item_row(file, "/x/a b.wav"), "file     1.5 KiB  -                 /x/a b.wav\n");
    EXPECT_EQ(item_row(dir, "/x/Music/"), "dir            -  -                 /x/Music/\n");
    // A size wider than its column pushes the row along instead of cutting it.
    EXPECT_EQ(table_row("file", "12345678901", "-", "n"), "file  12345678901  -                 n\n");
}

TEST(Table, TimesAreLocalMinutes)
{
    const char *was = std::getenv("TZ");
    std::string saved = was ? was : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(human_time(1798104600000), "2026-12-24 09:30");
    EXPECT_EQ(human_time(0), "-");
    EXPECT_EQ(human_time(-5), "-");
    ListedItem e{"n", "", "", false, 0, 1798104600999};
    EXPECT_EQ(item_row(e, "n"), "file         0 B  2026-12-24 09:30  n\n");
    was ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    tzset();
}

} // namespace
} // namespace trovik
