// Single driveItem answers and their download URLs: a read item is complete and writes valid JSON.
#include "fuzz_common.h"

// Reads the bytes as one driveItem and checks either the complete item and its JSON entry or the
// emptied record and its message. Whatever the outcome, the bytes are then parsed again on their
// own to look for a download URL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    trovik_item item;
    char msg[256] = "";
    int rc = trovik_parse_single_item((const char *)data, size, "", &item, msg, sizeof msg);
    if (rc == ZOREL_OK) {
        FUZZ_CHECK(item.id && *item.id && item.name && *item.name && item.vpath && item.vpath[0] == '/', "item");
        trovik_buf b = {};
        FUZZ_CHECK(trovik_item_json(&b, &item, nullptr) == 0, "written");
        FUZZ_CHECK(fuzz_json_ok(b.p, b.n), "the entry parses");
        trovik_buf_free(&b);
    } else {
        FUZZ_CHECK(rc == ZOREL_E_PROTOCOL, "status");
        FUZZ_CHECK(!item.id && !item.name && !item.vpath, "nothing kept");
        FUZZ_CHECK(strcmp(msg, "the item answer is not a JSON object") == 0 ||
                       strcmp(msg, "the item answer is an error envelope") == 0 ||
                       strcmp(msg, "a driveItem carries no id") == 0,
                   "message");
    }
    // Runs on both paths; after a refusal the checked fields are already null.
    trovik_item_free(&item);
    // Bytes that are not JSON give a null document and so a null root, which the URL lookup must
    // accept.
    yyjson_doc *doc = yyjson_read((const char *)data, size, 0);
    char *url = trovik_download_url_of(yyjson_doc_get_root(doc));
    FUZZ_CHECK(!url || *url, "download URL not empty");
    free(url);
    yyjson_doc_free(doc);
    return 0;
}
