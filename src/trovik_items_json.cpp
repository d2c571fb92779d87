// trovik_items_json - the item-list JSON handed to the host: the entries of a list of items, the
// conversion of a children page that the host fetched itself, and the entry writer that the packed
// listing (trovik_listing) shares.

#include <stdio.h>
#include <string.h>

#include "trovik_internal.h"

static constexpr char k_tail[] = ",\"title\":null,\"year\":null,\"type\":null,\"media_type\":null,"
                                 "\"container\":null,\"imdb\":null,\"tmdb\":null,\"available\":false}";
static constexpr char k_dir[] = ",\"folder\":true,\"kind\":\"dir\",\"size\":";
static constexpr char k_file[] = ",\"folder\":false,\"kind\":\"file\",\"size\":";

// The entry appended piece by piece; used when the room for the whole entry cannot be had, so that a
// failure leaves the pieces written before it.
static int item_json_pieces(trovik_buf *b, const trovik_item *e, const char *parent)
{
    if (trovik_buf_add(b, "{\"name\":", 8) != 0 || trovik_buf_json_str(b, e->name) != 0 ||
        trovik_buf_add(b, ",\"path\":", 8) != 0 || trovik_buf_json_str(b, e->vpath) != 0 ||
        (e->is_dir ? trovik_buf_add(b, k_dir, sizeof k_dir - 1) : trovik_buf_add(b, k_file, sizeof k_file - 1)) !=
            0 ||
        trovik_buf_addll(b, e->size) != 0 || trovik_buf_add(b, ",\"mtime_ms\":", 12) != 0 ||
        trovik_buf_addll(b, e->mtime_ms) != 0 || trovik_buf_add(b, ",\"id\":", 6) != 0 ||
        trovik_buf_json_str(b, e->id) != 0 || trovik_buf_add(b, ",\"backend_id\":", 14) != 0 ||
        trovik_buf_json_str(b, e->id) != 0 || trovik_buf_add(b, ",\"parent_id\":", 13) != 0 ||
        trovik_buf_json_str(b, parent) != 0 || trovik_buf_add(b, k_tail, sizeof k_tail - 1) != 0)
        return -1;
    return 0;
}

void trovik_parent_token_of(const char *parent, trovik_parent_token *pt)
{
    pt->s = parent;
    pt->size = trovik_json_str_size(parent, &pt->len);
}

void trovik_entry_plan_of(const trovik_entry *e, const trovik_parent_token *pt, trovik_entry_plan *pl)
{
    pl->name_size = trovik_json_str_size(e->name, &pl->name_len);
    pl->path_size = trovik_json_str_size(e->path, &pl->path_len);
    if (e->name_path) // "path" and "name" become "path/name": one pair of quotes less, one solidus more
        pl->path_size += pl->name_size - 1;
    pl->id_size = trovik_json_str_size(e->id, &pl->id_len);
    pl->total = 8 + pl->name_size + 8 + pl->path_size + (e->is_dir ? sizeof k_dir : sizeof k_file) - 1 +
                trovik_ll_len(e->size) + 12 + trovik_ll_len(e->mtime_ms) + 6 + pl->id_size + 14 + pl->id_size +
                13 + pt->size + sizeof k_tail - 1;
}

static inline char *put(char *w, const char *s, size_t n)
{
    memcpy(w, s, n);
    return w + n;
}

char *trovik_entry_put(char *w, const trovik_entry *e, const trovik_parent_token *pt, const trovik_entry_plan *pl)
{
    w = put(w, "{\"name\":", 8);
    w = trovik_json_str_put(w, e->name, pl->name_len, pl->name_size);
    w = put(w, ",\"path\":", 8);
    if (e->name_path) {
        // The path's token without its closing quote, then the name's token, whose opening quote lands
        // where that quote was and becomes the solidus.
        char *q = trovik_json_str_put(w, e->path, pl->path_len, pl->path_size - pl->name_size + 1) - 1;
        w = trovik_json_str_put(q, e->name, pl->name_len, pl->name_size);
        *q = '/';
    } else {
        w = trovik_json_str_put(w, e->path, pl->path_len, pl->path_size);
    }
    w = e->is_dir ? put(w, k_dir, sizeof k_dir - 1) : put(w, k_file, sizeof k_file - 1);
    w = trovik_put_ll(w, e->size);
    w = put(w, ",\"mtime_ms\":", 12);
    w = trovik_put_ll(w, e->mtime_ms);
    w = put(w, ",\"id\":", 6);
    char *id = w;
    w = trovik_json_str_put(w, e->id, pl->id_len, pl->id_size);
    w = put(w, ",\"backend_id\":", 14);
    w = put(w, id, pl->id_size);
    w = put(w, ",\"parent_id\":", 13);
    w = trovik_json_str_put(w, pt->s, pt->len, pt->size);
    return put(w, k_tail, sizeof k_tail - 1);
}

static trovik_entry entry_of(const trovik_item *e)
{
    return trovik_entry{e->name, e->vpath, e->id, e->size, e->mtime_ms, e->is_dir, 0};
}

// Appends one entry, after a comma when `comma` is set, with one reservation of its exact length; a
// non-zero `limit` is the size of the whole document's block (trovik_buf_reserve_capped).
static int item_json_with(trovik_buf *b, const trovik_item *e, const trovik_parent_token *pt, bool comma, size_t limit)
{
    trovik_entry en = entry_of(e);
    trovik_entry_plan pl;
    trovik_entry_plan_of(&en, pt, &pl);
    size_t k = pl.total + comma;
    if ((limit ? trovik_buf_reserve_capped(b, k, limit) : trovik_buf_reserve(b, k)) != 0)
        return (comma && trovik_buf_add(b, ",", 1) != 0) ? -1 : item_json_pieces(b, e, pt->s);
    char *w = b->p + b->n;
    if (comma)
        *w++ = ',';
    w = trovik_entry_put(w, &en, pt, &pl);
    b->n = (size_t)(w - b->p);
    b->p[b->n] = '\0';
    return 0;
}

int trovik_item_json(trovik_buf *b, const trovik_item *e, const char *parent)
{
    trovik_parent_token pt;
    trovik_parent_token_of(parent, &pt);
    return item_json_with(b, e, &pt, false, 0);
}

size_t trovik_list_frame_size(size_t n)
{
    return 10 + (n ? n - 1 : 0) + 2; // "{\"items\":[", the commas between the entries, "]}"
}

// Lists of at least this many items are measured first, so that their block is sized once.
static constexpr size_t k_measured_list = 2048;

// Bytes of the whole list document.
static size_t items_size(const trovik_items *it, const trovik_parent_token *pt)
{
    size_t total = trovik_list_frame_size(it->n);
    for (size_t i = 0; i < it->n; i++) {
        trovik_entry en = entry_of(&it->v[i]);
        trovik_entry_plan pl;
        trovik_entry_plan_of(&en, pt, &pl);
        total += pl.total;
    }
    return total;
}

int trovik_items_json(trovik_buf *b, const trovik_items *it, const char *parent)
{
    trovik_parent_token pt;
    trovik_parent_token_of(parent, &pt);
    // Without the room in one piece, the appends below grow the buffer step by step as usual.
    if (it->n >= k_measured_list)
        (void)trovik_buf_reserve_exact(b, items_size(it, &pt));
    if (trovik_buf_add(b, "{\"items\":[", 10) != 0)
        return -1;
    for (size_t i = 0; i < it->n; i++)
        if (item_json_with(b, &it->v[i], &pt, i != 0, 0) != 0)
            return -1;
    return trovik_buf_add(b, "]}", 2);
}

int trovik_items_json_release(trovik_buf *b, trovik_items *it, const char *parent)
{
    trovik_parent_token pt;
    trovik_parent_token_of(parent, &pt);
    free(it->h); // the id set is done with
    it->h = nullptr;
    it->hcap = 0;
    size_t start = b->n;
    int rc = trovik_buf_add(b, "{\"items\":[", 10);
    for (size_t i = 0; rc == 0 && i < it->n; i++) {
        // Past 1 MiB the block grows by doubling only up to the size that the entries written so far
        // project for the whole list (and 1/32 more), so that the written part and the items still held
        // never sum to much more than the whole document.
        size_t done = b->n - start;
        size_t limit = i >= 64 && done < SIZE_MAX / 2 / it->n ? start + done / i * it->n + done / 32 + 1 : 0;
        rc = item_json_with(b, &it->v[i], &pt, i != 0, limit);
        trovik_item_free(&it->v[i]);
    }
    if (rc == 0)
        rc = trovik_buf_add(b, "]}", 2);
    trovik_items_free(it);
    return rc;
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
    trovik_publish_buf(rc, err, &json); // the result slot takes the JSON's block
    // Without a buffer the result slot is the only delivery: a slot that could not take the copy is a
    // failure, not an empty success.
    if (!(out_json && cap > 0) && !*trovik_result_json()) {
        trovik_publish(ZOREL_E_PROTOCOL, "out of memory", "");
        return ZOREL_E_PROTOCOL;
    }
    return rc;
}
