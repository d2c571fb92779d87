// Percent-encoding, encoded drive paths and query pairs: the output holds only unreserved bytes and
// upper-case escapes, and decodes back to the input.
#include "fuzz_common.h"

// Sends one text through plain, path and query-pair encoding and takes each result back through
// decode, which must return the original. decode also refuses lower-case hex, cut escapes and
// escapes of bytes that need none, so its success shows that the encoder kept to one form. Callers
// pair unreserved with an ASCII test because isalnum depends on the locale.
static bool unreserved(unsigned char c)
{
    return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Decodes an encoded text; false when it holds anything the encoder never writes.
static bool decode(const std::string &e, std::string &out)
{
    static const char hex[] = "0123456789ABCDEF";
    out.clear();
    for (size_t i = 0; i < e.size(); i++) {
        unsigned char c = (unsigned char)e[i];
        if (unreserved(c) && c < 0x80) {
            out += (char)c;
            continue;
        }
        // The NUL tests are needed because strchr also finds the terminator of hex, which would
        // pass as a digit of value 16.
        if (c != '%' || i + 2 >= e.size() || !e[i + 1] || !e[i + 2] || !strchr(hex, e[i + 1]) ||
            !strchr(hex, e[i + 2]))
            return false;
        // For "%2F" this gives 2 << 4 | 15 = 0x2F.
        unsigned char v = (unsigned char)((strchr(hex, e[i + 1]) - hex) << 4 | (strchr(hex, e[i + 2]) - hex));
        if (unreserved(v) && v < 0x80)
            return false; // an unreserved byte is never escaped
        out += (char)v;
        i += 2;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, strnlen((const char *)data, size));
    char *enc = ambrelix_percent_encode(text.c_str());
    FUZZ_CHECK(enc, "encoded");
    std::string back;
    FUZZ_CHECK(decode(enc, back) && back == text, "decodes to the input");
    free(enc);

    trovik_buf path = {};
    FUZZ_CHECK(trovik_buf_addpath(&path, text.c_str()) == 0, "path written");
    std::string written = path.p ? std::string(path.p, path.n) : std::string();
    std::string joined;
    size_t start = 0;
    for (;;) {
        // The split comes before decoding because decode refuses a bare '/'; the loop puts each
        // one back into joined.
        size_t end = written.find('/', start);
        std::string seg, dec;
        seg = written.substr(start, end == std::string::npos ? std::string::npos : end - start);
        FUZZ_CHECK(decode(seg, dec), "segment decodes");
        joined += dec;
        if (end == std::string::npos)
            break;
        joined += '/';
        start = end + 1;
    }
    FUZZ_CHECK(joined == text, "path decodes to the input with its solidi");
    trovik_buf_free(&path);

    trovik_buf q = {};
    FUZZ_CHECK(trovik_buf_query(&q, "k", text.c_str()) == 0, "pair written");
    // The first pair in an empty buffer starts with '?', so "a b" gives "?k=a%20b".
    FUZZ_CHECK(q.n >= 3 && memcmp(q.p, "?k=", 3) == 0 && decode(q.p + 3, back) && back == text, "pair decodes");
    trovik_buf_free(&q);
    return 0;
}
