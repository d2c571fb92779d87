// trovik_wire - the Graph wire format: error envelopes and status mapping, driveItems into the item
// model, and the item-list JSON handed to the host.

#include <stdio.h>
#include <string.h>

#include "trovik_internal.h"

// ---- Graph error envelope and status mapping --------------------------------------------------------

static yyjson_doc *read_json(const char *body, size_t len)
{
    return body ? yyjson_read_opts((char *)body, len, 0, nullptr, nullptr) : nullptr;
}

int trovik_parse_error(const char *body, size_t len, char *code_out, size_t con, char *msg, size_t mn)
{
    if (code_out && con)
        code_out[0] = '\0';
    yyjson_doc *doc = read_json(body, len);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        snprintf(msg, mn, "the answer is not a JSON object");
        return ZOREL_E_PROTOCOL;
    }
    yyjson_val *err = yyjson_obj_get(root, "error");
    if (yyjson_is_obj(err) && yyjson_obj_size(err) > 0) {
        yyjson_val *code = yyjson_obj_get(err, "code");
        if (code_out && con && yyjson_is_str(code) && yyjson_get_len(code) > 0) {
            size_t n = yyjson_get_len(code) < con - 1 ? yyjson_get_len(code) : con - 1;
            memcpy(code_out, yyjson_get_str(code), n);
            code_out[n] = '\0';
        }
        yyjson_val *text = yyjson_obj_get(err, "message");
        if (yyjson_is_str(text) && yyjson_get_len(text) > 0) {
            char line[200];
            trovik_body_line(yyjson_get_str(text), line, sizeof line);
            snprintf(msg, mn, "%s", line);
        }
    }
    yyjson_doc_free(doc);
    return ZOREL_OK;
}

static int auth_refusal(const char *message, char *msg, size_t mn)
{
    if (message && *message && msg && mn && message != msg)
        snprintf(msg, mn, "%s", message);
    return ZOREL_E_AUTH;
}

static int generic_status(long status, const char *gc, int rc, char *msg, size_t mn)
{
    if (msg && mn) {
        if (*gc)
            snprintf(msg, mn, "HTTP %ld (%s)", status, gc);
        else
            snprintf(msg, mn, "HTTP %ld", status);
    }
    return rc;
}

int trovik_map_graph(long http_status, const char *graph_code, const char *message, char *msg, size_t mn)
{
    const char *gc = graph_code ? graph_code : "";
    bool out = msg && mn;
    switch (http_status) {
    case 200:
    case 201:
    case 204:
    case 206:
        return ZOREL_OK;
    case 0:
        return ZOREL_E_NETWORK;
    case 400: {
        static const char *const oauth_codes[] = {"invalid_grant", "invalid_client", "unauthorized_client",
                                                  "invalid_request", "invalid_scope"};
        bool known = !*gc;
        for (const char *k : oauth_codes)
            known = known || strcmp(gc, k) == 0;
        if (known)
            return auth_refusal(message, msg, mn);
        if (out)
            snprintf(msg, mn, "HTTP 400 (%s)", gc);
        return ZOREL_E_AUTH;
    }
    case 401:
    case 403:
        return auth_refusal(message, msg, mn);
    case 404:
    case 410:
        if (out)
            snprintf(msg, mn, "HTTP 404 (%s)", *gc ? gc : "itemNotFound");
        return ZOREL_E_NOTFOUND;
    case 429:
        if (out)
            snprintf(msg, mn, "HTTP 429 throttled");
        return ZOREL_E_RATE;
    case 500:
    case 502:
    case 503:
    case 504:
        if (out)
            snprintf(msg, mn, "HTTP %ld server error", http_status);
        return ZOREL_E_NETWORK;
    default:
        return generic_status(http_status, gc, ZOREL_E_PROTOCOL, msg, mn);
    }
}

// ---- item model -------------------------------------------------------------------------------------

void trovik_item_free(trovik_item *e)
{
    free(e->id);
    free(e->name);
    free(e->vpath);
    *e = trovik_item{};
}

void trovik_items_free(trovik_items *it)
{
    for (size_t i = 0; i < it->n; i++)
        trovik_item_free(&it->v[i]);
    free(it->v);
    free(it->h);
    *it = trovik_items{};
}

static char *str_of(yyjson_val *o, const char *k)
{
    if (!o || !k)
        return nullptr;
    yyjson_val *v = yyjson_obj_get(o, k);
    if (!yyjson_is_str(v) || yyjson_get_len(v) == 0)
        return nullptr;
    return trovik_strndup(yyjson_get_str(v), yyjson_get_len(v));
}

static int64_t num_of(yyjson_val *o, const char *k, int64_t dflt)
{
    yyjson_val *v = yyjson_obj_get(o, k);
    if (yyjson_is_int(v))
        return yyjson_get_sint(v);
    if (yyjson_is_real(v)) {
        double d = yyjson_get_real(v);
        if (d >= -9.2e18 && d < 9.2e18)
            return (int64_t)d;
    }
    return dflt;
}

static int fill_entry(yyjson_val *it, trovik_item *e, const char *pvpath, char *msg, size_t mn)
{
    *e = trovik_item{};
    e->id = str_of(it, "id");
    if (!e->id) {
        yyjson_val *idv = yyjson_obj_get(it, "id");
        // An id that is there but could not be copied is exhausted memory, not a broken answer.
        snprintf(msg, mn, "%s", yyjson_is_str(idv) && yyjson_get_len(idv) ? "out of memory" : "a driveItem carries no id");
        return -1;
    }
    e->is_dir = yyjson_is_obj(yyjson_obj_get(it, "folder"));
    int64_t size = num_of(it, "size", -1);
    e->size = size < 0 ? -1 : size;
    yyjson_val *mt = yyjson_obj_get(it, "lastModifiedDateTime");
    e->mtime_ms = trovik_iso8601_ms(yyjson_is_str(mt) ? yyjson_get_str(mt) : nullptr);

    const char *fallback = trovik_basename(e->id);
    yyjson_val *nm = yyjson_obj_get(it, "name");
    trovik_buf name = {};
    trovik_buf vpath = {};
    bool ok = trovik_name_clean(&name, yyjson_is_str(nm) ? yyjson_get_str(nm) : nullptr,
                                *fallback ? fallback : "item") == 0;
    if (ok && pvpath && *pvpath)
        ok = trovik_buf_adds(&vpath, pvpath) == 0;
    ok = ok && trovik_buf_add(&vpath, "/", 1) == 0 && trovik_buf_add(&vpath, name.p, name.n) == 0;
    if (!ok) {
        trovik_buf_free(&name);
        trovik_buf_free(&vpath);
        trovik_item_free(e);
        snprintf(msg, mn, "out of memory");
        return -1;
    }
    e->name = name.p;
    e->vpath = vpath.p;
    return 0;
}

// ---- id set -----------------------------------------------------------------------------------------

static uint64_t id_hash(const char *s)
{
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        h ^= *p;
        h *= 1099511628211ull;
    }
    return h;
}

static bool has_id(const trovik_items *acc, const char *id)
{
    if (!acc->hcap)
        return false;
    size_t mask = acc->hcap - 1;
    for (size_t i = (size_t)id_hash(id) & mask;; i = (i + 1) & mask) {
        size_t slot = acc->h[i];
        if (!slot)
            return false;
        if (strcmp(acc->v[slot - 1].id, id) == 0)
            return true;
    }
}

static void set_put(trovik_items *acc, size_t idx)
{
    size_t mask = acc->hcap - 1;
    size_t i = (size_t)id_hash(acc->v[idx].id) & mask;
    while (acc->h[i])
        i = (i + 1) & mask;
    acc->h[i] = idx + 1;
}

static int set_grow(trovik_items *acc)
{
    if (acc->hcap >= 2 * (acc->n + 1))
        return 0;
    size_t hcap = acc->hcap ? 2 * acc->hcap : 128;
    size_t *h = (size_t *)calloc(hcap, sizeof *h);
    if (!h)
        return -1;
    free(acc->h);
    acc->h = h;
    acc->hcap = hcap;
    for (size_t i = 0; i < acc->n; i++)
        set_put(acc, i);
    return 0;
}

// ---- pages and single items ---------------------------------------------------------------------------

static int page_items(yyjson_val *value, const char *parent, trovik_items *acc, size_t *page_n, char *msg,
                      size_t mn)
{
    size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(value, idx, max, el)
    {
        if (!yyjson_is_obj(el))
            continue;
        if (page_n)
            ++*page_n;
        yyjson_val *idv = yyjson_obj_get(el, "id");
        if (!yyjson_is_str(idv) || yyjson_get_len(idv) == 0)
            continue;
        // Ids with an embedded NUL compare by their text up to it, as the stored copy does.
        if (has_id(acc, yyjson_get_str(idv)))
            continue;
        if (acc->n >= TROVIK_ITEMS_MAX) {
            snprintf(msg, mn, "folder has more than %u items", TROVIK_ITEMS_MAX);
            return ZOREL_E_PROTOCOL;
        }
        trovik_item item;
        if (fill_entry(el, &item, parent, msg, mn) != 0) {
            snprintf(msg, mn, "out of memory");
            return ZOREL_E_PROTOCOL;
        }
        if (acc->n == acc->cap) {
            size_t cap = acc->cap ? 2 * acc->cap : 64;
            trovik_item *v = (trovik_item *)realloc(acc->v, cap * sizeof *v);
            if (!v) {
                trovik_item_free(&item);
                snprintf(msg, mn, "out of memory");
                return ZOREL_E_PROTOCOL;
            }
            acc->v = v;
            acc->cap = cap;
        }
        if (set_grow(acc) != 0) {
            trovik_item_free(&item);
            snprintf(msg, mn, "out of memory");
            return ZOREL_E_PROTOCOL;
        }
        acc->v[acc->n] = item;
        set_put(acc, acc->n);
        acc->n++;
    }
    return ZOREL_OK;
}

int trovik_parse_children_page(const char *body, size_t len, const char *parent, trovik_items *acc,
                               size_t *page_n, char **next, char *msg, size_t mn)
{
    yyjson_doc *doc = read_json(body, len);
    if (page_n)
        *page_n = 0;
    if (next)
        *next = nullptr;
    yyjson_val *root = yyjson_doc_get_root(doc);
    int rc = ZOREL_OK;
    yyjson_val *value = yyjson_obj_get(root, "value");
    if (!yyjson_is_obj(root)) {
        snprintf(msg, mn, "the children answer is not a JSON object");
        rc = ZOREL_E_PROTOCOL;
    } else if (!yyjson_is_arr(value)) {
        snprintf(msg, mn, "the children answer has no value[]");
        rc = ZOREL_E_PROTOCOL;
    } else {
        if (next) {
            yyjson_val *link = yyjson_obj_get(root, "@odata.nextLink");
            if (yyjson_is_str(link) && yyjson_get_len(link) > 0 &&
                !(*next = trovik_strndup(yyjson_get_str(link), yyjson_get_len(link)))) {
                snprintf(msg, mn, "out of memory");
                rc = ZOREL_E_PROTOCOL;
            }
        }
        if (rc == ZOREL_OK)
            rc = page_items(value, parent, acc, page_n, msg, mn);
        if (rc != ZOREL_OK && next) {
            free(*next);
            *next = nullptr;
        }
    }
    yyjson_doc_free(doc);
    return rc;
}

int trovik_parse_single_item(const char *body, size_t len, const char *parent, trovik_item *out, char *msg,
                             size_t mn)
{
    *out = trovik_item{};
    yyjson_doc *doc = read_json(body, len);
    yyjson_val *root = yyjson_doc_get_root(doc);
    int rc = ZOREL_OK;
    if (!yyjson_is_obj(root)) {
        snprintf(msg, mn, "the item answer is not a JSON object");
        rc = ZOREL_E_PROTOCOL;
    } else if (yyjson_is_obj(yyjson_obj_get(root, "error"))) {
        snprintf(msg, mn, "the item answer is an error envelope");
        rc = ZOREL_E_PROTOCOL;
    } else if (fill_entry(root, out, parent ? parent : "", msg, mn) != 0) {
        rc = ZOREL_E_PROTOCOL;
    }
    yyjson_doc_free(doc);
    return rc;
}

char *trovik_download_url_of(yyjson_val *it)
{
    if (!yyjson_is_obj(it) || yyjson_obj_size(it) == 0)
        return nullptr;
    yyjson_val *graph = yyjson_obj_get(it, "@microsoft.graph.downloadUrl");
    if (yyjson_is_str(graph) && yyjson_get_len(graph) > 0)
        return trovik_strndup(yyjson_get_str(graph), yyjson_get_len(graph));
    return str_of(it, "@content.downloadUrl");
}

// ---- item-list JSON -----------------------------------------------------------------------------------

int trovik_item_json(trovik_buf *b, const trovik_item *e, const char *parent)
{
    static constexpr char tail[] = ",\"title\":null,\"year\":null,\"type\":null,\"media_type\":null,"
                                   "\"container\":null,\"imdb\":null,\"tmdb\":null,\"available\":false}";
    static constexpr char dir[] = ",\"folder\":true,\"kind\":\"dir\",\"size\":";
    static constexpr char file[] = ",\"folder\":false,\"kind\":\"file\",\"size\":";
    if (trovik_buf_add(b, "{\"name\":", 8) != 0 || trovik_buf_json_str(b, e->name) != 0 ||
        trovik_buf_add(b, ",\"path\":", 8) != 0 || trovik_buf_json_str(b, e->vpath) != 0 ||
        (e->is_dir ? trovik_buf_add(b, dir, sizeof dir - 1) : trovik_buf_add(b, file, sizeof file - 1)) != 0 ||
        trovik_buf_addll(b, e->size) != 0 || trovik_buf_add(b, ",\"mtime_ms\":", 12) != 0 ||
        trovik_buf_addll(b, e->mtime_ms) != 0 || trovik_buf_add(b, ",\"id\":", 6) != 0 ||
        trovik_buf_json_str(b, e->id) != 0 || trovik_buf_add(b, ",\"backend_id\":", 14) != 0 ||
        trovik_buf_json_str(b, e->id) != 0 || trovik_buf_add(b, ",\"parent_id\":", 13) != 0 ||
        trovik_buf_json_str(b, parent) != 0 || trovik_buf_add(b, tail, sizeof tail - 1) != 0)
        return -1;
    return 0;
}

int trovik_items_json(trovik_buf *b, const trovik_items *it, const char *parent)
{
    if (trovik_buf_adds(b, "{\"items\":[") != 0)
        return -1;
    for (size_t i = 0; i < it->n; i++)
        if ((i && trovik_buf_add(b, ",", 1) != 0) || trovik_item_json(b, &it->v[i], parent) != 0)
            return -1;
    return trovik_buf_adds(b, "]}");
}

extern "C" ZOREL_API int trovik_parse_items(const char *body, const char *parent_id, char *out_json, int32_t cap)
{
    if (!body) {
        trovik_publish(ZOREL_E_PROTOCOL, "body is NULL", "");
        return ZOREL_E_PROTOCOL;
    }
    const char *parent = parent_id ? parent_id : "";
    char msg[256] = "";
    trovik_items items = {};
    char *next = nullptr;
    size_t page_n = 0;
    int rc = trovik_parse_children_page(body, strlen(body), parent, &items, &page_n, &next, msg, sizeof msg);
    free(next);
    trovik_buf json = {};
    if (rc == ZOREL_OK && trovik_items_json(&json, &items, parent) != 0) {
        snprintf(msg, sizeof msg, "out of memory");
        rc = ZOREL_E_PROTOCOL;
    }
    trovik_items_free(&items);
    if (rc != ZOREL_OK) {
        trovik_buf_free(&json);
        trovik_publish(rc, msg, "");
        return rc;
    }
    const char *err = "";
    if (out_json && cap > 0) {
        if (json.n + 1 <= (size_t)cap) {
            memcpy(out_json, json.p, json.n + 1);
        } else {
            out_json[0] = '\0';
            rc = ZOREL_E_BUFFER;
            err = "output buffer too small";
        }
    }
    trovik_publish(rc, err, json.p);
    trovik_buf_free(&json);
    // Without a buffer the result slot is the only delivery: a slot that could not take the copy is a
    // failure, not an empty success.
    if (!(out_json && cap > 0) && !*trovik_result_json()) {
        trovik_publish(ZOREL_E_PROTOCOL, "out of memory", "");
        return ZOREL_E_PROTOCOL;
    }
    return rc;
}
