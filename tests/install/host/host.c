/* A small C host of the installed plug-in: built against the installed headers and library (once
 * through the CMake package, once through pkg-config) and run. Exits 0 when every check passes. */
#include <stdio.h>
#include <string.h>

#include <ambrelix-io.h>
#include <zorel.h>

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "host: %s\n", what);
        failures++;
    }
}

int main(void)
{
    static const char page[] =
        "{\"value\":[{\"id\":\"F1\",\"name\":\"big.mkv\",\"size\":5000000000,"
        "\"lastModifiedDateTime\":\"2024-03-01T10:20:30.456Z\",\"file\":{}}]}";
    char out[4096];
    const zorel_handler *h = zorel_get();
    char *enc = ambrelix_percent_encode("a b");

    check(h != NULL && strcmp(h->runtime_type, "ONEDRIVE") == 0, "the handler table names ONEDRIVE");
    check(h != NULL && h->caps == 35u && trovik_caps() == 35, "the capabilities are 35");
    check(h != NULL && h->validate && h->list && h->stream_url && h->download, "the handler table is complete");
    check(strcmp(trovik_runtime_type(), "ONEDRIVE") == 0, "trovik_runtime_type is ONEDRIVE");
    check(trovik_version() != NULL && *trovik_version() != '\0', "trovik_version is set");
    check(enc != NULL && strcmp(enc, "a%20b") == 0, "the header's percent-encoder works");
    free(enc);

    /* A page with a size and a time past 32 bits goes through the library's JSON reader. */
    check(trovik_parse_items(page, "", out, (int32_t)sizeof out) == ZOREL_OK, "trovik_parse_items succeeds");
    check(strstr(out, "\"name\":\"big.mkv\"") != NULL, "the item keeps its name");
    check(strstr(out, "\"size\":5000000000,") != NULL, "the size keeps all its digits");
    check(strstr(out, "\"mtime_ms\":1709288430456,") != NULL, "the time keeps all its digits");
    check(strcmp(trovik_result_json(), out) == 0, "the result slot mirrors the answer");

    check(trovik_download("{}", "{}", out, (int32_t)sizeof out) == ZOREL_E_NOTSUPPORTED, "download is refused");

    if (failures)
        return 1;
    printf("host: ok\n");
    return 0;
}
