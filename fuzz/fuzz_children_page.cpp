// Children pages: the item list written from any page parses with yyjson, holds each id once, and
// trovik_parse_items writes the same text; reading the page again adds nothing.
#include "fuzz_common.h"

#include <set>

// Takes the first input byte as the choice of parent and the rest as the page, then checks the
// parsed list, a second parse into that same list, and the JSON written from it. The last stage
// compares the library's one-call conversion with a list built separately from the same bytes. The
// steps after the item checks run only when the first parse succeeded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const parents[] = {"", "/Music", "Music/", nullptr};
    if (size < 1)
        return 0;
    // A first byte of 6 gives 6 % 4 = 2, "Music/"; 3 gives the null parent.
    const char *parent = parents[data[0] % 4];
    std::string body((const char *)data + 1, size - 1);

    trovik_items items = {};
    size_t page_n = 0;
    char *next = nullptr;
    char msg[256] = "";
    int rc = trovik_parse_children_page(body.data(), body.size(), parent, &items, &page_n, &next, msg, sizeof msg);
    FUZZ_CHECK(rc == ZOREL_OK || rc == ZOREL_E_PROTOCOL, "status");
    FUZZ_CHECK(rc == ZOREL_OK || !next, "no next link after a failure");
    FUZZ_CHECK(!next || *next, "next link not empty");
    FUZZ_CHECK(items.n <= page_n, "items counted");
    std::set<std::string> ids;
    for (size_t i = 0; i < items.n; i++) {
        const trovik_item &e = items.v[i];
        FUZZ_CHECK(e.id && *e.id && e.name && *e.name && e.vpath, "item texts");
        FUZZ_CHECK(ids.insert(e.id).second, "ids once");
        FUZZ_CHECK(e.size >= -1 && (e.is_dir == 0 || e.is_dir == 1) && e.mtime_ms >= 0, "item numbers");
        FUZZ_CHECK(!strchr(e.name, '/'), "names without solidus");
    }
    if (rc == ZOREL_OK) {
        size_t before = items.n;
        char *again_next = nullptr;
        // Passing the filled list makes every id a repeat. The separate again_next keeps the first
        // link from being overwritten before it is freed.
        trovik_parse_children_page(body.data(), body.size(), parent, &items, nullptr, &again_next, msg, sizeof msg);
        free(again_next);
        FUZZ_CHECK(items.n == before, "a page read twice adds nothing");

        trovik_buf json = {};
        FUZZ_CHECK(trovik_items_json(&json, &items, parent) == 0, "written");
        FUZZ_CHECK(fuzz_json_ok(json.p, json.n), "the item list parses");
        yyjson_doc *doc = yyjson_read(json.p, json.n, 0);
        yyjson_val *arr = yyjson_obj_get(yyjson_doc_get_root(doc), "items");
        FUZZ_CHECK(yyjson_arr_size(arr) == items.n, "one entry per item");
        yyjson_doc_free(doc);
        // trovik_parse_items takes no length, so a body with an embedded NUL would be read only up
        // to it and the two results could not be compared.
        if (strlen(body.c_str()) == body.size()) {
            int prc = trovik_parse_items(body.c_str(), parent, nullptr, 0);
            FUZZ_CHECK(prc == ZOREL_OK, "parse_items agrees");
            // A null parent must give the same text as an empty one, so the expected list is built
            // with "".
            std::string parent_text = parent ? parent : "";
            trovik_buf expect = {};
            trovik_items again = {};
            trovik_parse_children_page(body.data(), body.size(), parent_text.c_str(), &again, nullptr, nullptr, msg,
                                       sizeof msg);
            trovik_items_json(&expect, &again, parent_text.c_str());
            FUZZ_CHECK(strcmp(trovik_result_json(), expect.p) == 0, "parse_items writes the list");
            trovik_items_free(&again);
            trovik_buf_free(&expect);
        }
        trovik_buf_free(&json);
    }
    free(next);
    trovik_items_free(&items);
    return 0;
}
