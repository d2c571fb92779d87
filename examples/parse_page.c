/* A minimal C host: loads the plug-in by its file name and converts a Graph children page into the
 * item-list JSON with trovik_parse_items. Usage: parse_page LIBRARY PAGE.json [PARENT] */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "zorel.h"

/* Resolves three exports by name at run time, so nothing checks these hand-written signatures
   against the library; a mismatch would compile and then misbehave in the call. The page is read
   whole into memory, converted, and the result or error text is fetched through a second call. */
typedef int (*parse_items_fn)(const char *, const char *, char *, int32_t);
typedef const char *(*text_fn)(void);

static char *read_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    char *text = NULL;
    long n;
    if (!f)
        return NULL;
    /* Seeking to the end gives the size, so the input must be seekable. A failed step leaves text
       NULL, while an empty file yields an empty string. */
    if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0 &&
        (text = malloc((size_t)n + 1)) != NULL) {
        size_t got = fread(text, 1, (size_t)n, f);
        /* Terminates at the count read, which a short read can make smaller than n. */
        text[got] = '\0';
    }
    fclose(f);
    return text;
}

int main(int argc, char **argv)
{
    void *lib;
    parse_items_fn parse_items;
    text_fn result_json, last_error;
    char *page;
    int rc;

    if (argc < 3) {
        fprintf(stderr, "usage: %s LIBRARY PAGE.json [PARENT]\n", argv[0]);
        return 2;
    }
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    parse_items = (parse_items_fn)dlsym(lib, "trovik_parse_items");
    result_json = (text_fn)dlsym(lib, "trovik_result_json");
    last_error = (text_fn)dlsym(lib, "trovik_last_error");
    page = read_file(argv[2]);
    if (!parse_items || !result_json || !last_error || !page) {
        fprintf(stderr, "cannot load the library's exports or read %s\n", argv[2]);
        return 1;
    }
    rc = parse_items(page, argc > 3 ? argv[3] : NULL, NULL, 0);
    if (rc == ZOREL_OK)
        printf("%s\n", result_json());
    else
        fprintf(stderr, "error %d: %s\n", rc, last_error());
    free(page);
    /* Unloading comes last, since result_json and last_error are code inside the library. */
    dlclose(lib);
    return rc == ZOREL_OK ? 0 : 1;
}
