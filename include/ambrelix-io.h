/*
 * ambrelix-io.h - the transport record through which the library performs every HTTP request.
 *
 * The library does no network I/O of its own. The host fills an ambrelix_io record with its GET,
 * POST and release functions; the library calls them, possibly from several threads at once.
 *
 * Release rule: every buffer handed out in *b or *e passes to the library, which releases each one
 * exactly once, through free_buf(ctx, p) when free_buf is set, otherwise with free().
 *
 * Bearer marker: a GET that carries an access token arrives as "<url>#TROVIK-BEARER:<token>". The
 * transport cuts the URL at the first marker and sends the token as "Authorization: Bearer <token>".
 * POST requests never carry the marker.
 *
 * Valid C99 and C++.
 */
#ifndef AMBRELIX_IO_H
#define AMBRELIX_IO_H

#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AMBRELIX_BEARER_MARKER "#TROVIK-BEARER:"
#define AMBRELIX_BEARER_MARKER_LEN 15

typedef struct ambrelix_io {
    /* Passed back unchanged as the first argument of every call. */
    void *ctx;
    /* GET url. Returns 0 when an HTTP answer was received (any status), non-zero otherwise.
     * *b: NUL-terminated heap body; *code: HTTP status; *e: optional heap text saying why it failed. */
    int (*http_get)(void *ctx, const char *url, char **b, long *code, char **e);
    /* POST body with content type ct to url; results as for http_get. */
    int (*http_post)(void *ctx, const char *url, const char *body, const char *ct,
                     char **b, long *code, char **e);
    /* Releases a buffer that http_get or http_post handed out; may be NULL (free() is used then). */
    void (*free_buf)(void *ctx, void *p);
} ambrelix_io;

/* Percent-encodes s: the RFC 3986 unreserved bytes stay, every other byte becomes %XX (upper case).
 * Returns a heap string the caller frees, or NULL when s is NULL or memory is exhausted. */
static inline char *ambrelix_percent_encode(const char *s)
{
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *p;
    size_t n = 0;
    char *out, *w;

    if (!s)
        return NULL;
    for (p = (const unsigned char *)s; *p; p++) {
        int plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
                    *p == '-' || *p == '.' || *p == '_' || *p == '~';
        n += plain ? 1 : 3;
    }
    out = (char *)malloc(n + 1);
    if (!out)
        return NULL;
    w = out;
    for (p = (const unsigned char *)s; *p; p++) {
        int plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
                    *p == '-' || *p == '.' || *p == '_' || *p == '~';
        if (plain) {
            *w++ = (char)*p;
        } else {
            *w++ = '%';
            *w++ = hex[*p >> 4];
            *w++ = hex[*p & 0x0F];
        }
    }
    *w = '\0';
    return out;
}

#ifdef __cplusplus
}
#endif

#endif /* AMBRELIX_IO_H */
