/* ambrelix-io.h on its own: this file is compiled as strict C99, and as C++ through
 * ambrelix_io_alone.cpp. */
#include "ambrelix-io.h"

/* The marker's length constant matches the marker. */
typedef char trovik_marker_len_matches[(sizeof(AMBRELIX_BEARER_MARKER) - 1 == AMBRELIX_BEARER_MARKER_LEN) ? 1 : -1];

static int get(void *ctx, const char *url, char **b, long *code, char **e)
{
    (void)ctx;
    (void)url;
    *b = ambrelix_percent_encode("a b");
    *code = 200;
    *e = 0;
    return 0;
}

static int post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code, char **e)
{
    (void)body;
    (void)ct;
    return get(ctx, url, b, code, e);
}

static void release(void *ctx, void *p)
{
    (void)ctx;
    free(p);
}

int trovik_header_check_io(void);

int trovik_header_check_io(void)
{
    ambrelix_io io = {0, get, post, release};
    char *b = 0;
    char *e = 0;
    long code = 0;
    int rc = io.http_get(io.ctx, "https://h/p" AMBRELIX_BEARER_MARKER "token", &b, &code, &e);
    io.free_buf(io.ctx, b);
    return rc + (int)code;
}
