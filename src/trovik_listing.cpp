// trovik_listing - the items of a folder listing, packed in one block: each new item of a page becomes
// one record (its values, its id and its display name) appended to the block and found again through an
// id set of id hashes and record offsets. When the last page is in, the block grows to the exact size of
// the item-list JSON and the entries are written into it from its end backwards, each entry over records
// already read: an entry is always longer than its record, so the writing never reaches a record still to
// be read, and the items and their JSON are never held side by side.

#include <stdio.h>
#include <string.h>

#include "trovik_internal.h"

namespace {

// The head of a record. The id text and a NUL, the display name and a NUL, and the record's length in
// bytes (a size_t, so that the writer can walk the records from the last) follow it.
struct record_head {
    int64_t size;
    int64_t mtime_ms;
    uint64_t is_dir;
    size_t id_len; // the id text up to its first NUL, as the item model's copies hold it
    size_t name_len;
};

constexpr size_t k_head = sizeof(record_head);

} // namespace

static size_t record_size(size_t id_len, size_t name_len)
{
    return k_head + id_len + 1 + name_len + 1 + sizeof(size_t);
}

static record_head head_at(const char *rec)
{
    record_head h;
    memcpy(&h, rec, k_head);
    return h;
}

// The entry of the record at rec: its path is the parent text, a solidus and the name.
static trovik_entry entry_at(const char *rec, const record_head &h, const char *parent)
{
    const char *id = rec + k_head;
    return trovik_entry{id + h.id_len + 1, parent, id, h.size, h.mtime_ms, (int)h.is_dir, 1};
}

void trovik_listing_free(trovik_listing *l)
{
    trovik_buf_free(&l->block);
    free(l->h);
    *l = trovik_listing{};
}

// ---- id set ---------------------------------------------------------------------------------------------

// Open addressing with linear probing over hcap slots, a power of two at least twice the items.
static bool has_id(const trovik_listing *l, const char *id, size_t len, uint64_t hash)
{
    if (!l->hcap)
        return false;
    size_t mask = l->hcap - 1;
    for (size_t i = (size_t)hash & mask;; i = (i + 1) & mask) {
        const trovik_id_slot &slot = l->h[i];
        if (!slot.rec)
            return false;
        if (slot.hash != hash)
            continue;
        const char *rec = l->block.p + slot.rec - 1;
        if (head_at(rec).id_len == len && memcmp(rec + k_head, id, len) == 0)
            return true;
    }
}

static void set_put(trovik_id_slot *h, size_t hcap, size_t off, uint64_t hash)
{
    size_t mask = hcap - 1;
    size_t i = (size_t)hash & mask;
    while (h[i].rec)
        i = (i + 1) & mask;
    h[i] = trovik_id_slot{hash, off + 1};
}

// Room for one more item: the slots double (from 128) before the set would be more than half full.
static int set_grow(trovik_listing *l)
{
    if (l->hcap >= 2 * (l->n + 1))
        return 0;
    size_t hcap = l->hcap ? 2 * l->hcap : 128;
    trovik_id_slot *h = (trovik_id_slot *)calloc(hcap, sizeof *h);
    if (!h)
        return -1;
    for (size_t i = 0; i < l->hcap; i++)
        if (l->h[i].rec)
            set_put(h, hcap, l->h[i].rec - 1, l->h[i].hash);
    free(l->h);
    l->h = h;
    l->hcap = hcap;
    return 0;
}

// ---- pages ----------------------------------------------------------------------------------------------

static int append(trovik_listing *l, const char *id, size_t id_len, const trovik_values *v, const trovik_buf *name)
{
    size_t size = record_size(id_len, name->n);
    if (trovik_buf_reserve(&l->block, size) != 0)
        return -1;
    record_head h = {v->size, v->mtime_ms, (uint64_t)(v->is_dir != 0), id_len, name->n};
    char *w = l->block.p + l->block.n;
    memcpy(w, &h, k_head);
    w += k_head;
    memcpy(w, id, id_len);
    w += id_len;
    *w++ = '\0';
    if (name->n)
        memcpy(w, name->p, name->n);
    w += name->n;
    *w++ = '\0';
    memcpy(w, &size, sizeof size);
    l->block.n += size;
    l->block.p[l->block.n] = '\0';
    return 0;
}

int trovik_listing_page(trovik_listing *l, yyjson_val *root, char **next, char *msg, size_t mn)
{
    yyjson_val *value;
    int rc = trovik_children_value(root, &value, next, msg, mn);
    trovik_buf name = {}; // each display name, cleaned
    size_t idx, max;
    yyjson_val *el;
    if (rc == ZOREL_OK) {
        yyjson_arr_foreach(value, idx, max, el)
        {
            trovik_fields f;
            trovik_fields_of(el, &f); // an element that is not an object has no fields
            if (!yyjson_is_str(f.id) || yyjson_get_len(f.id) == 0)
                continue;
            const char *id = yyjson_get_str(f.id);
            size_t id_len = strlen(id);
            uint64_t hash = trovik_hash(id);
            if (has_id(l, id, id_len, hash))
                continue; // the first occurrence of an id wins
            if (l->n >= TROVIK_ITEMS_MAX) {
                snprintf(msg, mn, "folder has more than %u items", TROVIK_ITEMS_MAX);
                rc = ZOREL_E_PROTOCOL;
                break;
            }
            trovik_values v;
            size_t off = l->block.n;
            if (trovik_item_values(&f, id, &name, &v) != 0 || set_grow(l) != 0 ||
                append(l, id, id_len, &v, &name) != 0) {
                snprintf(msg, mn, "out of memory");
                rc = ZOREL_E_PROTOCOL;
                break;
            }
            set_put(l->h, l->hcap, off, hash);
            l->n++;
        }
    }
    trovik_buf_free(&name);
    if (rc != ZOREL_OK && next) {
        free(*next);
        *next = nullptr;
    }
    return rc;
}

// ---- the list document ------------------------------------------------------------------------------------

int trovik_listing_json(trovik_listing *l, const char *parent, trovik_buf *out)
{
    free(l->h); // the id set is done with
    l->h = nullptr;
    l->hcap = 0;
    trovik_parent_token pt;
    trovik_parent_token_of(parent, &pt);
    size_t records = l->block.n;
    size_t total = trovik_list_frame_size(l->n);
    for (size_t off = 0; off < records;) {
        const char *rec = l->block.p + off;
        record_head h = head_at(rec);
        trovik_entry e = entry_at(rec, h, parent);
        trovik_entry_plan pl;
        trovik_entry_plan_of(&e, &pt, &pl);
        total += pl.total;
        off += record_size(h.id_len, h.name_len);
    }
    if (trovik_buf_reserve_exact(&l->block, total - records) != 0)
        return -1;

    // From the end backwards: each record is copied out before its entry is written, as the entry may
    // cover it; the records before it end below where the entry and its comma begin.
    char *p = l->block.p;
    trovik_buf rec = {};
    trovik_buf_guard release{&rec};
    size_t w = total - 2;
    memcpy(p + w, "]}", 3);
    for (size_t end = records, i = l->n; i-- > 0;) {
        size_t size;
        memcpy(&size, p + end - sizeof size, sizeof size);
        end -= size;
        rec.n = 0;
        if (trovik_buf_add(&rec, p + end, size) != 0)
            return -1;
        record_head h = head_at(rec.p);
        trovik_entry e = entry_at(rec.p, h, parent);
        trovik_entry_plan pl;
        trovik_entry_plan_of(&e, &pt, &pl);
        w -= pl.total;
        trovik_entry_put(p + w, &e, &pt, &pl);
        if (i)
            p[--w] = ',';
    }
    memcpy(p, "{\"items\":[", 10); // w is 10 here
    l->block.n = total;
    *out = l->block;
    l->block = trovik_buf{};
    l->n = 0;
    return 0;
}
