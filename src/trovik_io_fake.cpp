// trovik_io_fake - the scripted transport: answers programmed (method, URL) routes from memory.

#include <string.h>

#include "trovik_internal.h"

namespace {

// Scripted routes live in one growable array that the trovik_fake_ functions program and inspect,
// while the transport record's get and post callbacks both funnel into fake_do, which looks a
// request up and answers from memory. A route is keyed by its exact method and URL, and a request
// that matches none gets a 404 answer rather than a transport failure. The array, the counters and
// the last URL are shared by all threads under g_fl. Texts handed back to a caller are copied into
// a per-thread slot, so they outlive the lock.
struct route {
    char *method;
    char *url;
    uint64_t url_hash; // trovik_hash of url: the scan compares it before the texts
    char *body;      // the answer body, or null
    size_t body_len; // its length, so that each answer is copied without measuring it again
    char *err;       // a transport failure text; when set the route fails instead of answering
    char *last_body; // the request body of the last POST that matched
    long code;
    int calls;
};

} // namespace

static route *g_r;
static int g_n;
static int g_cap;
static int g_total;
static char *g_last_url;
static trovik_lock_t g_fl = TROVIK_LOCK_INIT;
// Holds the text last returned to this thread; the next call to give on the same thread frees it.
static thread_local trovik_tls_text t_ret;

static const char k_not_found[] = "The requested resource could not be found.";

static int is_method(const char *m)
{
    return m && (strcmp(m, "GET") == 0 || strcmp(m, "POST") == 0);
}

// Call with g_fl held. The pointer is good only until the lock is released, since a later upsert
// may move the array and a reset frees it.
static route *find(const char *method, const char *url)
{
    uint64_t h = trovik_hash(url);
    for (int i = 0; i < g_n; i++)
        if (g_r[i].url_hash == h && strcmp(g_r[i].method, method) == 0 && strcmp(g_r[i].url, url) == 0)
            return &g_r[i];
    return nullptr;
}

// The route of (method, url) with its answer texts cleared, created when missing; call with g_fl held.
static route *upsert(const char *method, const char *url)
{
    // Reprogramming a route keeps its call count and last request body; only the answer is
    // replaced.
    if (route *r = find(method, url)) {
        free(r->body);
        free(r->err);
        r->body = r->err = nullptr;
        r->body_len = 0;
        return r;
    }
    // Capacity goes 32, 64, 128 and so on. A failed realloc leaves g_r and its routes as they
    // were.
    if (g_n == g_cap) {
        int cap = g_cap ? 2 * g_cap : 32;
        route *grown = (route *)realloc(g_r, (size_t)cap * sizeof *grown);
        if (!grown)
            return nullptr;
        g_r = grown;
        g_cap = cap;
    }
    route *r = &g_r[g_n];
    *r = route{};
    r->method = trovik_strdup(method);
    r->url = trovik_strdup(url);
    if (!r->method || !r->url) {
        free(r->method);
        free(r->url);
        *r = route{};
        return nullptr;
    }
    r->url_hash = trovik_hash(url);
    // The slot counts only once both key texts exist, so a scan never meets a half-built route.
    g_n++;
    return r;
}

extern "C" ZOREL_API void trovik_fake_reset(void)
{
    trovik_lock_guard hold(&g_fl);
    for (int i = 0; i < g_n; i++) {
        free(g_r[i].method);
        free(g_r[i].url);
        free(g_r[i].body);
        free(g_r[i].err);
        free(g_r[i].last_body);
    }
    free(g_r);
    g_r = nullptr;
    g_n = g_cap = g_total = 0;
    free(g_last_url);
    g_last_url = nullptr;
}

extern "C" ZOREL_API int trovik_fake_set(const char *method, const char *url, int http_code, const char *body)
{
    if (!is_method(method) || !url)
        return ZOREL_E_CONFIG;
    trovik_lock_guard hold(&g_fl);
    route *r = upsert(method, url);
    if (!r)
        return ZOREL_E_BUFFER;
    r->code = http_code;
    // A null body is programmed as an empty answer. If the copy fails the route stays without a
    // body, and requests to it fail with "out of memory".
    r->body = trovik_strdup(body ? body : "");
    r->body_len = r->body ? strlen(r->body) : 0;
    return r->body ? ZOREL_OK : ZOREL_E_BUFFER;
}

extern "C" ZOREL_API int trovik_fake_fail(const char *method, const char *url, const char *transport_error)
{
    if (!is_method(method) || !url)
        return ZOREL_E_CONFIG;
    trovik_lock_guard hold(&g_fl);
    route *r = upsert(method, url);
    if (!r)
        return ZOREL_E_BUFFER;
    r->code = 0;
    r->err = trovik_strdup(transport_error ? transport_error : "connection refused");
    return r->err ? ZOREL_OK : ZOREL_E_BUFFER;
}

// A null url asks for the total, which includes requests that matched no route; a null method sums
// GET and POST. Two GETs to a programmed URL and one to an unknown URL give 3 in total, but 2 for
// the programmed URL.
extern "C" ZOREL_API int trovik_fake_calls(const char *method, const char *url)
{
    trovik_lock_guard hold(&g_fl);
    if (!url)
        return g_total;
    int sum = 0;
    for (int i = 0; i < g_n; i++)
        if (strcmp(g_r[i].url, url) == 0 && (!method || strcmp(g_r[i].method, method) == 0))
            sum += g_r[i].calls;
    return sum;
}

// Hands a copy to the calling thread's return slot; "" when there is nothing or the copy failed.
static const char *give(const char *text)
{
    t_ret.adopt(trovik_strdup(text ? text : ""));
    return t_ret.get();
}

extern "C" ZOREL_API const char *trovik_fake_last_body(const char *url)
{
    if (!url)
        return give("");
    trovik_lock_guard hold(&g_fl);
    route *r = find("POST", url);
    // The copy is made while the lock is still held, as another thread's POST could free
    // last_body.
    return give(r ? r->last_body : "");
}

extern "C" ZOREL_API const char *trovik_fake_last_url(void)
{
    trovik_lock_guard hold(&g_fl);
    return give(g_last_url);
}

static int fake_do(const char *method, const char *url, const char *body, char **out_body, long *http_code,
                   char **out_err)
{
    *out_body = *out_err = nullptr;
    *http_code = 0;
    if (!url) {
        *out_err = trovik_strdup("null url");
        return -1;
    }
    // Declared outside the branch below because url may point into it for the rest of the call.
    char plainbuf[8200];
    // The URL is cut where the marker starts, so routes are programmed, matched and recorded
    // without the marker or what follows it.
    if (const char *marker = strstr(url, AMBRELIX_BEARER_MARKER)) {
        size_t n = (size_t)(marker - url);
        n = n < sizeof plainbuf - 1 ? n : sizeof plainbuf - 1;
        memcpy(plainbuf, url, n);
        plainbuf[n] = '\0';
        url = plainbuf;
    }

    trovik_lock_guard hold(&g_fl);
    g_total++;
    char *last = trovik_strdup(url);
    free(g_last_url);
    g_last_url = last;
    const char *answer = k_not_found;
    size_t answer_len = sizeof k_not_found - 1;
    route *r = find(method, url);
    if (r) {
        // Counting and body recording come before the failure check, so a route set to fail still
        // shows its calls and last body.
        r->calls++;
        if (body) {
            char *copy = trovik_strdup(body);
            free(r->last_body);
            r->last_body = copy;
        }
        if (r->err) {
            *out_err = trovik_strdup(r->err);
            return -1;
        }
        answer = r->body;
        answer_len = r->body_len;
        *http_code = r->code;
    } else {
        *http_code = 404;
    }
    // A null answer means the route's body copy failed when it was programmed.
    if (!answer || !(*out_body = trovik_strndup(answer, answer_len))) {
        *out_err = trovik_strdup("out of memory");
        return -1;
    }
    return 0;
}

static int f_get(void *, const char *url, char **b, long *code, char **e)
{
    return fake_do("GET", url, nullptr, b, code, e);
}

static int f_post(void *, const char *url, const char *body, const char *, char **b, long *code, char **e)
{
    // A null body becomes "" so that fake_do records it; GET passes null and leaves last_body
    // alone.
    return fake_do("POST", url, body ? body : "", b, code, e);
}

static void f_free(void *, void *p)
{
    free(p);
}

static const ambrelix_io g_fake = {nullptr, f_get, f_post, f_free};

const ambrelix_io *trovik_io_fake(void)
{
    return &g_fake;
}
