// Version-4 UUIDs (from the random device and from the time-and-address generator that stands in for it)
// and Graph timestamps in milliseconds.

#include <dlfcn.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "trovik_internal.h"

// ---- a stand-in for the random device ----------------------------------------------------------------
//
// The test binary provides fopen: on a thread that asked for it, opening "/dev/urandom" fails or yields a
// chosen run of bytes; every other call goes to the C library unchanged.

namespace {

// While this is not real, the hook below answers opens of the random device itself: unavailable
// makes the open fail, and bytes serves the array that DeviceScope filled.
enum class RandomDevice { real, unavailable, bytes };

// The selection and its counters are per thread, so a scope opened by one test leaves opens on
// other threads with the real device.
thread_local RandomDevice t_device = RandomDevice::real;
// DeviceScope copies into this array without a bound check, so a scope may be given at most 32
// bytes; the tests here use 16 and 8.
thread_local unsigned char t_device_bytes[32];
thread_local size_t t_device_len;
thread_local int t_device_opens;
thread_local char t_device_mode[8];

using fopen_fn = FILE *(*)(const char *, const char *);

// sym names the C library function to forward to, so that each exported wrapper reaches its own
// counterpart.
FILE *hooked_open(const char *sym, const char *path, const char *mode)
{
    if (t_device != RandomDevice::real && path && strcmp(path, "/dev/urandom") == 0) {
        t_device_opens++;
        snprintf(t_device_mode, sizeof t_device_mode, "%s", mode ? mode : "");
        if (t_device == RandomDevice::unavailable) {
            // A failed fopen also sets errno, so the caller sees what a missing device file would
            // give it.
            errno = ENOENT;
            return nullptr;
        }
        // The stream reads straight from the thread's array and reaches end of file after
        // t_device_len bytes, which is how a short device is produced. The array must not change
        // while the stream is open.
        return fmemopen(t_device_bytes, t_device_len, "r");
    }
    // RTLD_NEXT finds the definition that comes after this one in the search order. Calling fopen
    // by name here would come back into the wrapper and recurse without end.
    fopen_fn real = (fopen_fn)dlsym(RTLD_NEXT, sym);
    return real ? real(path, mode) : nullptr;
}

} // namespace

// C linkage outside the unnamed namespace gives this the symbol name of the C library's function,
// so calls from the linked code resolve here first.
extern "C" FILE *fopen(const char *path, const char *mode)
{
    return hooked_open("fopen", path, mode);
}

// With glibc, code built for 64-bit file offsets calls fopen under this name, so both names need
// the hook.
extern "C" FILE *fopen64(const char *path, const char *mode)
{
    return hooked_open("fopen64", path, mode);
}

namespace {

// Serves the random device from the given bytes (or as unavailable) for one scope on this thread.
struct DeviceScope {
    DeviceScope(RandomDevice d, const unsigned char *bytes = nullptr, size_t n = 0)
    {
        t_device = d;
        t_device_len = n;
        // The default is a null pointer with length 0, and memcpy must not be given a null
        // pointer.
        if (n)
            memcpy(t_device_bytes, bytes, n);
        // Starting from zero lets a test compare the count with the calls made inside its own
        // scope.
        t_device_opens = 0;
        t_device_mode[0] = '\0';
    }
    // The end of a scope selects the real device, not the previous choice, so scopes must not be
    // nested.
    ~DeviceScope() { t_device = RandomDevice::real; }
};

std::string guid_text(const unsigned char r_in[16])
{
    static const char hex[] = "0123456789abcdef";
    unsigned char r[16];
    memcpy(r, r_in, 16);
    r[6] = (unsigned char)((r[6] & 0x0F) | 0x40);
    r[8] = (unsigned char)((r[8] & 0x3F) | 0x80);
    std::string s;
    for (int i = 0; i < 16; i++) {
        // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits, with dashes
        // at text positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        s += hex[r[i] >> 4];
        s += hex[r[i] & 0x0F];
    }
    return s;
}

// The UUID that the stand-in generator gives for a time in seconds and the address written to.
std::string fallback_guid(time_t t, const void *out)
{
    // Both values are cut to their low 32 bits before they are mixed, so the result is the same
    // for any width of time_t or pointer.
    uint32_t seed = (uint32_t)t ^ (uint32_t)(uintptr_t)out;
    unsigned char r[16];
    for (unsigned char &b : r) {
        // Unsigned arithmetic wraps modulo 2^32, and each byte is taken from bits 16 to 23 of the
        // new seed. From seed 0 the first two bytes are 00 and DC.
        seed = seed * 1103515245u + 12345u;
        b = (unsigned char)((seed >> 16) & 0xFF);
    }
    return guid_text(r);
}

void expect_uuid_shape(const char *g)
{
    // A wrong length leaves this helper at once, before the fixed positions are indexed; the
    // calling test still goes on.
    ASSERT_EQ(strlen(g), 36u) << g;
    for (int i = 0; i < 36; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(g[i], '-') << g;
        } else {
            EXPECT_TRUE((g[i] >= '0' && g[i] <= '9') || (g[i] >= 'a' && g[i] <= 'f')) << g;
        }
    }
    EXPECT_EQ(g[14], '4') << g;
    // Position 19 is the high digit of byte 8. Its top two bits are 10, which leaves only 8, 9, a
    // and b.
    EXPECT_NE(strchr("89ab", g[19]), nullptr) << g;
}

TEST(Guid, RefusesSmallOrMissingAreas)
{
    char out[40];
    memset(out, 'Z', sizeof out);
    // 36 bytes hold the text but not its NUL, so this is the largest size that must be refused,
    // with the area left untouched.
    EXPECT_EQ(trovik_new_guid(out, 36), 0);
    EXPECT_EQ(trovik_new_guid(out, 0), 0);
    for (char c : out)
        EXPECT_EQ(c, 'Z');
    EXPECT_EQ(trovik_new_guid(nullptr, 37), 0);
}

TEST(Guid, WritesThirtySixCharactersAndTheNul)
{
    char out[40];
    memset(out, 'Z', sizeof out);
    ASSERT_EQ(trovik_new_guid(out, 37), 1);
    EXPECT_EQ(out[36], '\0');
    EXPECT_EQ(out[37], 'Z');
    expect_uuid_shape(out);
}

TEST(Guid, RandomUuidsHaveTheVersionAndVariant)
{
    std::set<std::string> seen;
    for (int i = 0; i < 300; i++) {
        char out[37];
        ASSERT_EQ(trovik_new_guid(out, sizeof out), 1);
        expect_uuid_shape(out);
        seen.insert(out);
    }
    EXPECT_EQ(seen.size(), 300u);
}

TEST(Guid, DeviceBytesAreWrittenInOrder)
{
    struct Case {
        unsigned char fill; // 0: the bytes 00 to 0F
        const char *want;
    };
    // In the first row byte 6 goes from 06 to 46 and byte 8 from 08 to 88; in the last, 5A becomes
    // 4a and 9a. The other bytes appear unchanged.
    const Case cases[] = {
        {0, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
        {0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {0x5A, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
    };
    for (const Case &c : cases) {
        unsigned char r[16];
        for (int i = 0; i < 16; i++)
            r[i] = c.fill ? c.fill : (unsigned char)i;
        DeviceScope dev(RandomDevice::bytes, r, sizeof r);
        char out[37];
        ASSERT_EQ(trovik_new_guid(out, sizeof out), 1);
        EXPECT_EQ(t_device_opens, 1);
        EXPECT_STREQ(t_device_mode, "rb");
        EXPECT_STREQ(out, c.want);
    }
}

TEST(Guid, TimeAndAddressStandInForAMissingOrShortDevice)
{
    // Eight bytes are half of what a UUID needs, so the partial read must be dropped in favour of
    // the generator.
    const unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int shortdev = 0; shortdev < 2; shortdev++) {
        SCOPED_TRACE(shortdev ? "short device" : "no device");
        DeviceScope dev(shortdev ? RandomDevice::bytes : RandomDevice::unavailable, eight,
                        shortdev ? sizeof eight : 0);
        char a[37], b[37], other[64];
        time_t before = time(nullptr);
        ASSERT_EQ(trovik_new_guid(a, sizeof a), 1);
        ASSERT_EQ(trovik_new_guid(b, sizeof b), 1);
        // An address inside a larger array shows that the seed comes from the pointer passed in.
        ASSERT_EQ(trovik_new_guid(other + 20, 37), 1);
        time_t after = time(nullptr);
        // Each call tries the device again; an earlier failure is not remembered.
        EXPECT_EQ(t_device_opens, 3);
        for (const char *g : {(const char *)a, (const char *)b, (const char *)other + 20}) {
            expect_uuid_shape(g);
            bool match = false;
            // The clock may tick between the calls, so every second from before to after is
            // accepted as the seed.
            for (time_t t = before; t <= after; t++)
                match = match || fallback_guid(t, g) == g;
            EXPECT_TRUE(match) << g;
        }
        // The same area in the same second gives the same UUID again.
        char again[37];
        time_t t0 = time(nullptr);
        ASSERT_EQ(trovik_new_guid(again, sizeof again), 1);
        std::string first = again;
        ASSERT_EQ(trovik_new_guid(again, sizeof again), 1);
        // If the second changed during the two calls, the seeds may differ, and the comparison is
        // skipped.
        if (time(nullptr) == t0) {
            EXPECT_EQ(first, again);
        }
    }
}

TEST(Timestamp, Conversions)
{
    struct Case {
        const char *in;
        long long ms;
    };
    // An expected 0 stands for refused text. Up to three fraction digits count, padded on the
    // right: .1 is 100 ms and .12 is 120. February 31 of 2024 runs two days past the 29th and so
    // equals the March 2 row.
    const Case cases[] = {
        {"2024-01-02T03:04:05.123Z", 1704164645123LL},
        {"2024-01-02T03:04:05.123+02:00", 1704164645123LL}, // the offset is ignored
        {"2024-01-02T03:04:05.123-11:30", 1704164645123LL},
        {"2024-01-02T03:04:05.123", 1704164645123LL},
        {"2024-01-02T03:04:05Z", 1704164645000LL},
        {"2024-01-02T03:04:05.1Z", 1704164645100LL},
        {"2024-01-02T03:04:05.12Z", 1704164645120LL},
        {"2024-01-02T03:04:05.123456Z", 1704164645123LL},
        {"2024-01-02T03:04:05.9999999Z", 1704164645999LL}, // truncated, not rounded
        {"2024-01-02T03:04:05.Z", 1704164645000LL},
        {"2024-01-02T03:04:05.xZ", 1704164645000LL},
        {"2024-01-02T03:04:05+02:00.7", 1704164645700LL}, // the first '.' anywhere
        {"2024-1-2T3:4:5Z", 1704164645000LL},
        {"1971-01-01T00:00:00Z", 31536000000LL},
        {"2024-02-31T00:00:00Z", 1709337600000LL}, // the day is not tested against the month
        {"2024-03-02T00:00:00Z", 1709337600000LL},
        {"2024-04-31T00:00:00Z", 1714521600000LL},
        {"2024-01-02T03:04:60Z", 1704164700000LL}, // a leap second is the next minute
        {"2000-02-29T12:00:00Z", 951825600000LL},
        {"2100-03-01T00:00:00Z", 4107542400000LL},
        {"9999-12-31T23:59:59.999Z", 253402300799999LL},
        {"1970-01-01T00:00:00Z", 0},
        {"1970-06-01T12:00:00Z", 0}, // the year 1970 itself is refused
        {"1970-12-31T23:59:59.999Z", 0},
        {"1969-12-31T23:59:59Z", 0},
        {"10000-01-01T00:00:00Z", 0},
        {"2024-01-02 03:04:05Z", 0},
        {"2024-01-02t03:04:05Z", 0},
        {"2024-13-02T03:04:05Z", 0},
        {"2024-00-02T03:04:05Z", 0},
        {"2024-01-00T03:04:05Z", 0},
        {"2024-01-32T03:04:05Z", 0},
        {"2024-01-02T24:00:00Z", 0},
        {"2024-01-02T03:60:05Z", 0},
        {"2024-01-02T03:04:61Z", 0},
        {"2024-01-02T03:04Z", 0},
        {"2024-01-02", 0},
        {"2024/01/02T03:04:05Z", 0},
        {"last Tuesday", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trovik_iso8601_ms(c.in), c.ms);
    }
    EXPECT_EQ(trovik_iso8601_ms(nullptr), 0);
}

TEST(Timestamp, AgreesWithTheCalendarOfTheCLibrary)
{
    // One instant in every month of several years, leap years and century years included.
    for (int year : {1971, 1999, 2000, 2023, 2024, 2100, 2400, 9999}) {
        if (sizeof(time_t) < 8 && year > 2037) // timegm cannot represent it there
            continue;
        for (int mon = 1; mon <= 12; mon++) {
            // Day 28 exists in every month, so timegm has no date to normalise.
            for (int day : {1, 15, 28}) {
                struct tm t = {};
                t.tm_year = year - 1900;
                t.tm_mon = mon - 1;
                t.tm_mday = day;
                t.tm_hour = 13;
                t.tm_min = 14;
                t.tm_sec = 15;
                // Widening before the multiplication keeps the milliseconds from overflowing a
                // 32-bit time_t; the 42 matches the .042 in the text.
                long long want = (long long)timegm(&t) * 1000 + 42;
                char text[40];
                snprintf(text, sizeof text, "%04d-%02d-%02dT13:14:15.042Z", year, mon, day);
                SCOPED_TRACE(text);
                EXPECT_EQ(trovik_iso8601_ms(text), want);
            }
        }
    }
}

} // namespace
