/*
 * Checks the text transfer_line builds from the bytes done, the total, the bytes moved in this run
 * and the seconds they took, over one table of cases.
 */
#include "base/console.h"

#include <gtest/gtest.h>

namespace trovik {
namespace {

// Time left is the remaining bytes over this run's rate: 1124 - 100 = 1024 MiB at 1.0 MiB/s is
// 1024 s, or 17 min 04 s. Percentages round down, and a total of -1 drops both percentage and time
// left.
TEST(TransferLine, ShowsTheRateAndTheTimeLeftOnceBytesHaveMoved)
{
    constexpr int64_t KiB = 1024, MiB = 1024 * KiB;
    struct Case {
        int64_t done, total, moved;
        double seconds;
        const char *line;
    } cases[] = {
        {0, 2 * MiB, 0, 0, "trovik: 0 B of 2.0 MiB (0%)"},
        {512 * KiB, 2 * MiB, 512 * KiB, 1, "trovik: 512 KiB of 2.0 MiB (25%), 512 KiB/s, 3 s left"},
        // A resumed transfer: the rate counts the bytes of this run only.
        {1536 * KiB, 2 * MiB, 512 * KiB, 2, "trovik: 1.5 MiB of 2.0 MiB (75%), 256 KiB/s, 2 s left"},
        {100 * MiB, 1124 * MiB, 100 * MiB, 100, "trovik: 100 MiB of 1.1 GiB (8%), 1.0 MiB/s, 17 min 04 s left"},
        {MiB, 8000 * MiB, MiB, 1, "trovik: 1.0 MiB of 7.8 GiB (0%), 1.0 MiB/s, 2 h 13 min left"},
        {2 * MiB, 2 * MiB, 2 * MiB, 4, "trovik: 2.0 MiB of 2.0 MiB (100%), 512 KiB/s"},
        {3 * MiB, -1, 3 * MiB, 1, "trovik: 3.0 MiB, 3.0 MiB/s"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(transfer_line(c.done, c.total, c.moved, c.seconds), c.line);
}

} // namespace
} // namespace trovik
