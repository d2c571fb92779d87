// Graph timestamps: the conversion agrees with the C library's timegm on every text the reader accepts,
// and gives 0 for every other.
#include "fuzz_common.h"

#include <time.h>

// Computes the expected milliseconds independently with sscanf and timegm and compares them with
// the library's result. Text that fails the pattern or the ranges keeps the expected value 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, strnlen((const char *)data, size));
    long long got = trovik_iso8601_ms(text.c_str());
    long long year;
    unsigned mon, day, hour, min, sec;
    long long want = 0;
    // Day 31 passes in every month and second 60 passes too, because timegm carries the excess
    // over: February 30 becomes a day in March.
    if (sscanf(text.c_str(), "%lld-%2u-%2uT%2u:%2u:%2u", &year, &mon, &day, &hour, &min, &sec) == 6 && year > 1970 &&
        year <= 9999 && mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && hour <= 23 && min <= 59 && sec <= 60) {
        struct tm tm = {};
        tm.tm_year = (int)(year - 1900);
        tm.tm_mon = (int)mon - 1;
        tm.tm_mday = (int)day;
        tm.tm_hour = (int)hour;
        tm.tm_min = (int)min;
        tm.tm_sec = (int)sec;
        long long ms = 0;
        const char *dot = strchr(text.c_str(), '.');
        if (dot) {
            // Digits after the third are dropped as scale reaches 0: ".5" gives 500 and ".1239"
            // gives 100 + 20 + 3 = 123.
            int scale = 100;
            for (const char *d = dot + 1; scale && *d >= '0' && *d <= '9'; d++, scale /= 10)
                ms += (*d - '0') * scale;
        }
        want = (long long)timegm(&tm) * 1000 + ms;
        FUZZ_CHECK(want > 0, "accepted times lie after 1970");
    }
    if (got != want) {
        fprintf(stderr, "%s: %lld, timegm gives %lld\n", text.c_str(), got, want);
        FUZZ_CHECK(got == want, "timestamp");
    }
    return 0;
}
