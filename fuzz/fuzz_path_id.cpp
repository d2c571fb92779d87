// The drive-path, item-id and UTF-8 tests against independent readings of their rules, and the display
// names they lead to: a text accepted as UTF-8 decodes, a cleaned name is valid UTF-8 without solidus
// or control bytes.
#include "fuzz_common.h"

// Compares the library's path, id and UTF-8 tests with references written here, then checks the
// basename and the cleaned name of the same input. The UTF-8 test gets the raw bytes with their
// length, so it also sees NULs. The later checks use the text up to its first NUL, because those
// functions take C strings.
static bool ref_path_ok(const std::string &p)
{
    if (p.empty() || p[0] != '/' || p.size() > 2048 || p.find('\0') != std::string::npos)
        return false;
    if (!fuzz_utf8_decodes((const unsigned char *)p.data(), p.size()))
        return false;
    for (unsigned char c : p)
        if (c < 0x20 || c == 0x7F)
            return false;
    // The root "/" alone is valid, but "/a/" is not.
    if (p.size() > 1 && p.back() == '/')
        return false;
    size_t start = 1;
    for (;;) {
        size_t end = p.find('/', start);
        // Only whole segments count: "/a/../b" is refused at its second segment, while "/a..b" and
        // the empty segment in "/a//b" pass. For "/" start equals the size, where substr still
        // returns an empty text.
        std::string seg = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (seg == "." || seg == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

static bool ref_id_ok(const std::string &id)
{
    // Unlike in a path, ".." is refused anywhere, so "a..b" fails; UTF-8 is not demanded here.
    if (id.empty() || id.size() > 2048 || id[0] == '/' || id.find("..") != std::string::npos)
        return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *s = (const char *)data;
    bool utf8 = trovik_utf8_ok(s, size) == 1;
    FUZZ_CHECK(utf8 == fuzz_utf8_decodes(data, size), "UTF-8 test agrees with decoding");

    std::string text(s, strnlen(s, size));
    FUZZ_CHECK((trovik_path_ok(text.c_str()) == 1) == ref_path_ok(text), "drive path test");
    FUZZ_CHECK((trovik_item_id_ok(text.c_str()) == 1) == ref_id_ok(text), "item id test");
    const char *base = trovik_basename(text.c_str());
    FUZZ_CHECK(!strchr(base, '/') && base >= text.c_str() && base <= text.c_str() + text.size(), "basename");

    trovik_buf name = {};
    FUZZ_CHECK(trovik_name_clean(&name, text.c_str(), "fallback") == 0, "name written");
    std::string cleaned(name.p, name.n);
    // A text that fails this must come out as exactly the fallback; for the others only properties
    // of the cleaned name are checked, not its exact bytes.
    bool usable = !text.empty() && text.size() <= 1024 && text != "." && text != ".." &&
                  fuzz_utf8_decodes((const unsigned char *)text.data(), text.size());
    if (usable) {
        FUZZ_CHECK(fuzz_utf8_decodes((const unsigned char *)cleaned.data(), cleaned.size()), "name is UTF-8");
        FUZZ_CHECK(cleaned.find('/') == std::string::npos, "name without solidus");
        for (unsigned char c : cleaned)
            FUZZ_CHECK(c >= 0x20 && c != 0x7F, "name without control bytes");
    } else {
        FUZZ_CHECK(cleaned == "fallback", "fallback");
    }
    trovik_buf_free(&name);
    return 0;
}
