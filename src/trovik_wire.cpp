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

int trovik_error_of(yyjson_val *root, char *code_out, size_t con, char *msg, size_t mn)
{
    if (code_out && con)
        code_out[0] = '\0';
    if (!yyjson_is_obj(root)) {
        snprintf(msg, mn, "the answer is not a JSON object");
        return ZOREL_E_PROTOCOL;
    }
    yyjson_val *err = yyjson_obj_get(root, "error");
    if (yyjson_is_obj(err) && yyjson_obj_size(err) > 0) {
        yyjson_val *code = yyjson_obj_get(err, "code");
        if (code_out && con && yyjson_is_str(code) && yyjson_get_len(code) > 0) {
            // A code cut to the buffer ends on a whole character, so a message quoting it stays UTF-8.
            size_t n = trovik_utf8_fit(yyjson_get_str(code), yyjson_get_len(code), con - 1);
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
    return ZOREL_OK;
}

int trovik_parse_error(const char *body, size_t len, char *code_out, size_t con, char *msg, size_t mn)
{
    yyjson_doc *doc = read_json(body, len);
    int rc = trovik_error_of(yyjson_doc_get_root(doc), code_out, con, msg, mn);
    yyjson_doc_free(doc);
    return rc;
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

static int64_t num_val(yyjson_val *v, int64_t dflt)
{
    if (yyjson_is_int(v))
        return yyjson_get_sint(v);
    if (yyjson_is_real(v)) {
        double d = yyjson_get_real(v);
        if (d >= -9.2e18 && d < 9.2e18)
            return (int64_t)d;
    }
    return dflt;
}

void trovik_fields_of(yyjson_val *o, trovik_fields *f)
{
    *f = trovik_fields{};
    if (!yyjson_is_obj(o))
        return;
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(o, idx, max, k, v)
    {
        const char *s = yyjson_get_str(k);
        switch (yyjson_get_len(k)) {
        case 2:
            if (!f->id && memcmp(s, "id", 2) == 0)
                f->id = v;
            break;
        case 4:
            if (!f->size && memcmp(s, "size", 4) == 0)
                f->size = v;
            else if (!f->name && memcmp(s, "name", 4) == 0)
                f->name = v;
            break;
        case 6:
            if (!f->folder && memcmp(s, "folder", 6) == 0)
                f->folder = v;
            break;
        case 20:
            if (!f->mtime && memcmp(s, "lastModifiedDateTime", 20) == 0)
                f->mtime = v;
            break;
        }
    }
}

int trovik_item_values(const trovik_fields *f, const char *id, trovik_buf *scratch, trovik_values *v)
{
    v->is_dir = yyjson_is_obj(f->folder);
    int64_t size = num_val(f->size, -1);
    v->size = size < 0 ? -1 : size;
    v->mtime_ms = trovik_iso8601_ms(yyjson_is_str(f->mtime) ? yyjson_get_str(f->mtime) : nullptr);
    const char *fallback = trovik_basename(id);
    scratch->n = 0;
    if (scratch->p)
        scratch->p[0] = '\0';
    if (trovik_name_clean(scratch, yyjson_is_str(f->name) ? yyjson_get_str(f->name) : nullptr,
                          *fallback ? fallback : "item") != 0)
        return -1;
    return 0;
}

// One driveItem into *e from its fields. The display name is cleaned into `scratch`, a buffer that the
// caller reuses from item to item; name and virtual path are then allocated at their exact sizes.
// pvpath has plen bytes (0 for none).
static int fill_fields(const trovik_fields *f, trovik_item *e, const char *pvpath, size_t plen, trovik_buf *scratch,
                       char *msg, size_t mn)
{
    *e = trovik_item{};
    if (!yyjson_is_str(f->id) || yyjson_get_len(f->id) == 0) {
        snprintf(msg, mn, "a driveItem carries no id");
        return -1;
    }
    e->id = trovik_strndup(yyjson_get_str(f->id), yyjson_get_len(f->id));
    if (!e->id) {
        // An id that is there but could not be copied is exhausted memory, not a broken answer.
        snprintf(msg, mn, "out of memory");
        return -1;
    }
    trovik_values v;
    bool ok = trovik_item_values(f, e->id, scratch, &v) == 0;
    e->is_dir = v.is_dir;
    e->size = v.size;
    e->mtime_ms = v.mtime_ms;
    const char *nm = scratch->p ? scratch->p : "";
    size_t nn = scratch->n;
    if (ok)
        ok = (e->name = trovik_strndup(nm, nn)) != nullptr;
    if (ok && (e->vpath = (char *)malloc(plen + nn + 2)) != nullptr) {
        if (plen)
            memcpy(e->vpath, pvpath, plen);
        e->vpath[plen] = '/';
        memcpy(e->vpath + plen + 1, nm, nn);
        e->vpath[plen + 1 + nn] = '\0';
        return 0;
    }
    trovik_item_free(e);
    snprintf(msg, mn, "out of memory");
    return -1;
}

static int fill_entry(yyjson_val *it, trovik_item *e, const char *pvpath, char *msg, size_t mn)
{
    trovik_fields f;
    trovik_fields_of(it, &f);
    trovik_buf scratch = {};
    int rc = fill_fields(&f, e, pvpath, pvpath && *pvpath ? strlen(pvpath) : 0, &scratch, msg, mn);
    trovik_buf_free(&scratch);
    return rc;
}

// ---- id set -----------------------------------------------------------------------------------------

// The slot array holds hcap slots, each 0 or 1 + an item's index, followed by hcap / 2 hashes: the id
// hash of item i as the i-th (the set is at most half full, so an item's index is below hcap / 2). A
// probe compares hashes before it reads an item's id, and growing re-inserts the items in index order
// from their kept hashes, so neither touches the ids of other items.
static inline uint64_t *set_hashes(const trovik_items *acc)
{
    return (uint64_t *)(acc->h + acc->hcap);
}

static bool has_id_h(const trovik_items *acc, const char *id, uint64_t hash)
{
    if (!acc->hcap)
        return false;
    size_t mask = acc->hcap - 1;
    const uint64_t *hashes = set_hashes(acc);
    for (size_t i = (size_t)hash & mask;; i = (i + 1) & mask) {
        size_t slot = acc->h[i];
        if (!slot)
            return false;
        if (hashes[slot - 1] == hash && strcmp(acc->v[slot - 1].id, id) == 0)
            return true;
    }
}

static void set_put_h(trovik_items *acc, size_t idx, uint64_t hash)
{
    size_t mask = acc->hcap - 1;
    size_t i = (size_t)hash & mask;
    while (acc->h[i])
        i = (i + 1) & mask;
    acc->h[i] = idx + 1;
    set_hashes(acc)[idx] = hash;
}

static int set_grow(trovik_items *acc)
{
    if (acc->hcap >= 2 * (acc->n + 1))
        return 0;
    size_t hcap = acc->hcap ? 2 * acc->hcap : 128;
    size_t *h = (size_t *)calloc(hcap + hcap / 2 * (sizeof(uint64_t) / sizeof(size_t)), sizeof *h);
    if (!h)
        return -1;
    size_t *old = acc->h;
    const uint64_t *old_hashes = acc->hcap ? set_hashes(acc) : nullptr;
    acc->h = h;
    acc->hcap = hcap;
    for (size_t i = 0; i < acc->n; i++)
        set_put_h(acc, i, old_hashes[i]);
    free(old);
    return 0;
}

// ---- pages and single items ---------------------------------------------------------------------------

// Starts loading the slot that a lookup of `hash` reads first, and the hash it then compares. (Inlined
// by force: a function made of prefetches alone looks free of effects and its calls are dropped.)
__attribute__((always_inline)) static inline void set_prefetch(const trovik_items *acc, uint64_t hash, bool second)
{
    if (!acc->hcap)
        return;
    size_t i = (size_t)hash & (acc->hcap - 1);
    if (!second) {
        __builtin_prefetch(&acc->h[i]);
    } else if (size_t slot = acc->h[i]) {
        __builtin_prefetch(&set_hashes(acc)[slot - 1]);
    }
}

// One element of a page: its fields, and the hash of its id when it has a usable one.
struct page_entry {
    yyjson_val *el;
    trovik_fields f;
    uint64_t hash;
    bool has_id;
};

static constexpr size_t k_batch = 16;

static int page_items(yyjson_val *value, const char *parent, trovik_items *acc, size_t *page_n, char *msg,
                      size_t mn)
{
    trovik_buf scratch = {};
    trovik_buf_guard release{&scratch};
    size_t plen = parent && *parent ? strlen(parent) : 0;
    yyjson_arr_iter iter = yyjson_arr_iter_with(value);
    // The elements are taken in batches: the ids of a batch are hashed and their first id-set lookups
    // started together, so that the loads overlap, and then the elements are handled in order.
    page_entry batch[k_batch];
    for (;;) {
        size_t got = 0;
        while (got < k_batch) {
            yyjson_val *el = yyjson_arr_iter_next(&iter);
            if (!el)
                break;
            if (!yyjson_is_obj(el))
                continue;
            page_entry &pe = batch[got++];
            pe.el = el;
            trovik_fields_of(el, &pe.f);
            // Ids with an embedded NUL compare and hash by their text up to it, as the stored copy does.
            pe.has_id = yyjson_is_str(pe.f.id) && yyjson_get_len(pe.f.id) > 0;
            if (pe.has_id) {
                pe.hash = trovik_hash(yyjson_get_str(pe.f.id));
                set_prefetch(acc, pe.hash, false);
            }
        }
        if (!got)
            return ZOREL_OK;
        for (size_t k = 0; k < got; k++)
            if (batch[k].has_id)
                set_prefetch(acc, batch[k].hash, true);
        for (size_t k = 0; k < got; k++) {
            page_entry &pe = batch[k];
            if (page_n)
                ++*page_n;
            if (!pe.has_id || has_id_h(acc, yyjson_get_str(pe.f.id), pe.hash))
                continue;
            if (acc->n >= TROVIK_ITEMS_MAX) {
                snprintf(msg, mn, "folder has more than %u items", TROVIK_ITEMS_MAX);
                return ZOREL_E_PROTOCOL;
            }
            trovik_item item;
            if (fill_fields(&pe.f, &item, parent, plen, &scratch, msg, mn) != 0) {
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
            set_put_h(acc, acc->n, pe.hash);
            acc->n++;
        }
    }
}

int trovik_children_value(yyjson_val *root, yyjson_val **value, char **next, char *msg, size_t mn)
{
    if (next)
        *next = nullptr;
    *value = yyjson_obj_get(root, "value");
    if (!yyjson_is_obj(root)) {
        snprintf(msg, mn, "the children answer is not a JSON object");
        return ZOREL_E_PROTOCOL;
    }
    if (!yyjson_is_arr(*value)) {
        snprintf(msg, mn, "the children answer has no value[]");
        return ZOREL_E_PROTOCOL;
    }
    if (next) {
        yyjson_val *link = yyjson_obj_get(root, "@odata.nextLink");
        if (yyjson_is_str(link) && yyjson_get_len(link) > 0 &&
            !(*next = trovik_strndup(yyjson_get_str(link), yyjson_get_len(link)))) {
            snprintf(msg, mn, "out of memory");
            return ZOREL_E_PROTOCOL;
        }
    }
    return ZOREL_OK;
}

int trovik_parse_children_page(const char *body, size_t len, const char *parent, trovik_items *acc,
                               size_t *page_n, char **next, char *msg, size_t mn)
{
    if (page_n)
        *page_n = 0;
    yyjson_doc *doc = read_json(body, len);
    yyjson_val *value;
    int rc = trovik_children_value(yyjson_doc_get_root(doc), &value, next, msg, mn);
    if (rc == ZOREL_OK)
        rc = page_items(value, parent, acc, page_n, msg, mn);
    if (rc != ZOREL_OK && next) {
        free(*next);
        *next = nullptr;
    }
    yyjson_doc_free(doc);
    return rc;
}

int trovik_single_item_of(yyjson_val *root, const char *parent, trovik_item *out, char *msg, size_t mn)
{
    *out = trovik_item{};
    if (!yyjson_is_obj(root)) {
        snprintf(msg, mn, "the item answer is not a JSON object");
        return ZOREL_E_PROTOCOL;
    }
    if (yyjson_is_obj(yyjson_obj_get(root, "error"))) {
        snprintf(msg, mn, "the item answer is an error envelope");
        return ZOREL_E_PROTOCOL;
    }
    return fill_entry(root, out, parent ? parent : "", msg, mn) != 0 ? ZOREL_E_PROTOCOL : ZOREL_OK;
}

int trovik_parse_single_item(const char *body, size_t len, const char *parent, trovik_item *out, char *msg,
                             size_t mn)
{
    yyjson_doc *doc = read_json(body, len);
    int rc = trovik_single_item_of(yyjson_doc_get_root(doc), parent, out, msg, mn);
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
