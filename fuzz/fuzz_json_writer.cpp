// The JSON string writer: a UTF-8 text written as a JSON string reads back with yyjson as the same
// bytes; any text is written as one quoted token without raw control bytes.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, strnlen((const char *)data, size));
    trovik_buf b = {};
    FUZZ_CHECK(trovik_buf_json_str(&b, text.c_str()) == 0, "written");
    FUZZ_CHECK(b.n >= 2 && b.p[0] == '"' && b.p[b.n - 1] == '"', "quoted");
    for (size_t i = 0; i < b.n; i++)
        FUZZ_CHECK((unsigned char)b.p[i] >= 0x20 && b.p[i] != 0x7F, "no raw control bytes");
    if (fuzz_utf8_decodes((const unsigned char *)text.data(), text.size())) {
        yyjson_doc *doc = yyjson_read(b.p, b.n, 0);
        yyjson_val *v = yyjson_doc_get_root(doc);
        FUZZ_CHECK(yyjson_is_str(v), "parses as a string");
        FUZZ_CHECK(std::string(yyjson_get_str(v), yyjson_get_len(v)) == text, "reads back the same bytes");
        yyjson_doc_free(doc);
    }
    trovik_buf_free(&b);
    return 0;
}
