/*
 * trovik_internal.h - records and functions shared by the library's units. Nothing here is exported.
 *
 * Conventions: plain records, zero-initialised by their users; owned texts are malloc'd and released
 * with free; fallible functions write one line into (msg, mn) and return a ZOREL_ status code.
 */
#ifndef TROVIK_INTERNAL_H
#define TROVIK_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <yyjson.h>

#include "ambrelix-io.h"
#include "zorel.h"

#if defined(__GNUC__)
#define TROVIK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TROVIK_PRINTF(f, a)
#endif

/* ---- locks and per-thread texts ---------------------------------------------------------------- */

typedef pthread_mutex_t trovik_lock_t;
#define TROVIK_LOCK_INIT PTHREAD_MUTEX_INITIALIZER

/* Holds a lock for one scope. */
struct trovik_lock_guard {
    trovik_lock_t *m;
    explicit trovik_lock_guard(trovik_lock_t *lock) : m(lock) { pthread_mutex_lock(m); }
    ~trovik_lock_guard() { pthread_mutex_unlock(m); }
    trovik_lock_guard(const trovik_lock_guard &) = delete;
    trovik_lock_guard &operator=(const trovik_lock_guard &) = delete;
};

/* A per-thread owned text (declared thread_local); released when its thread ends. */
struct trovik_tls_text {
    char *p;
    ~trovik_tls_text() { free(p); }
    const char *get() const { return p ? p : ""; }
    /* Takes ownership of a fresh copy (may be null): the old text goes only after the copy exists. */
    void adopt(char *copy) { free(p); p = copy; }
};

/* Frees an owned text when its scope ends. */
struct trovik_free_guard {
    void *p;
    ~trovik_free_guard() { free(p); }
};

/* ---- growable buffer and JSON strings -------------------------------------------------------------- */

typedef struct trovik_buf {
    char *p;    /* content and one NUL; null until the first block */
    size_t n;   /* content bytes */
    size_t cap; /* bytes allocated at p */
} trovik_buf;

int trovik_buf_add(trovik_buf *b, const char *s, size_t n);
int trovik_buf_adds(trovik_buf *b, const char *s);
int trovik_buf_addf(trovik_buf *b, const char *fmt, ...) TROVIK_PRINTF(2, 3);
int trovik_buf_json_str(trovik_buf *b, const char *s);
int trovik_buf_addll(trovik_buf *b, long long v);
/* Room for k more bytes and the NUL by the growth rule, as an append of k bytes would make it. */
int trovik_buf_reserve(trovik_buf *b, size_t k);
/* The same, except that a block whose doubled capacity would pass 1 MiB is made `limit` bytes when
 * that holds n + k + 1: a document of known size never grows past it. */
int trovik_buf_reserve_capped(trovik_buf *b, size_t k, size_t limit);
/* Room for a whole document written in one go: capped at exactly n + k + 1 bytes. */
int trovik_buf_reserve_exact(trovik_buf *b, size_t k);
/* Decimal digits of v (with its minus sign), and writing them at w, which has room; returns the end. */
size_t trovik_ll_len(long long v);
char *trovik_put_ll(char *w, long long v);
/* Bytes of s as the JSON string token trovik_buf_json_str writes (4 for the bare null of a null s);
 * *len receives strlen(s). trovik_json_str_put writes that token at w, which has room for size bytes,
 * and returns its end. */
size_t trovik_json_str_size(const char *s, size_t *len);
char *trovik_json_str_put(char *w, const char *s, size_t len, size_t size);
void trovik_buf_free(trovik_buf *b);
char *trovik_strdup(const char *s);
/* The 64-bit FNV-1a hash of a text. */
uint64_t trovik_hash(const char *s);
char *trovik_strndup(const char *s, size_t n);

/* Releases a buffer when its scope ends. */
struct trovik_buf_guard {
    trovik_buf *b;
    ~trovik_buf_guard() { trovik_buf_free(b); }
};

/* ---- URLs and endpoints ---------------------------------------------------------------------------- */

int trovik_buf_addq(trovik_buf *b, const char *val);
int trovik_buf_query(trovik_buf *b, const char *key, const char *val);
int trovik_buf_addpath(trovik_buf *b, const char *val);
const char *trovik_graph_base(void);
const char *trovik_token_url(void);
void trovik_test_endpoints(const char *graph_base, const char *token_url);
/* 1 when url lies on the scheme and authority of the Graph service root in use. */
int trovik_on_graph_origin(const char *url);

/* ---- validation and display names ------------------------------------------------------------------ */

int trovik_utf8_ok(const char *s, size_t n);
int trovik_path_ok(const char *p);
int trovik_item_id_ok(const char *id);
const char *trovik_basename(const char *p);
int trovik_name_clean(trovik_buf *out, const char *name, const char *fallback);

/* ---- redaction and scrubbing ----------------------------------------------------------------------- */

struct trovik_cfg;
void trovik_redact_into(const char *url, char *out, size_t n);
/* Drops an incomplete UTF-8 sequence that a cut left at the end of s. */
void trovik_utf8_trim_end(char *s);
/* How many of the n bytes at s (UTF-8) fit max bytes without ending inside a character: n when n <= max,
 * else max less the leading bytes of a character that the cut would split. */
size_t trovik_utf8_fit(const char *s, size_t n, size_t max);
void trovik_scrub(char *s, const struct trovik_cfg *c, const char *access_token);
void trovik_body_line(const char *body, char *out, size_t n);

/* ---- identifiers and timestamps -------------------------------------------------------------------- */

int trovik_new_guid(char *out, size_t n);
long long trovik_iso8601_ms(const char *s);

/* ---- settings -------------------------------------------------------------------------------------- */

typedef struct trovik_cfg {
    char *client_id;
    char *client_secret;
    char *refresh_token;
    char *scope;
    char *path; /* root folder without its leading solidus; null for the drive root */
    char *id;
    int is_b;   /* RuntimeType was "ONEDRIVEB" */
} trovik_cfg;

#define TROVIK_DEFAULT_SCOPE "offline_access Files.Read.All"

int trovik_cfg_parse(const char *settings_json, int creds, trovik_cfg *c, char *msg, size_t mn);
void trovik_cfg_free(trovik_cfg *c);
/* The scope a grant requests and the token cache keys on: the settings' scope or the default. */
const char *trovik_scope_of(const trovik_cfg *c);

/* ---- HTTP exchange --------------------------------------------------------------------------------- */

typedef struct trovik_resp {
    long code;
    char *body;
    size_t len;
} trovik_resp;

#define TROVIK_URL_MAX 8192
#define TROVIK_TOKEN_MAX 8192

int trovik_http(const ambrelix_io *io, const char *url, const char *body, const char *content_type,
                const char *bearer, trovik_resp *r, char *msg, size_t mn);
void trovik_resp_free(trovik_resp *r);
int fail_status(const char *what, const char *url, const trovik_resp *r, int rc, char *msg, size_t mn);

/* ---- Graph errors ---------------------------------------------------------------------------------- */

/* The Graph error envelope of an answer already parsed (root of its document, may be null), and of an
 * answer's text; a code cut to its buffer ends on a whole UTF-8 character. */
int trovik_error_of(yyjson_val *root, char *code_out, size_t con, char *msg, size_t mn);
int trovik_parse_error(const char *body, size_t len, char *code_out, size_t con, char *msg, size_t mn);
int trovik_map_graph(long http_status, const char *graph_code, const char *message, char *msg, size_t mn);

/* ---- tokens, cache, sessions ----------------------------------------------------------------------- */

typedef struct trovik_token {
    char *access;
    char *refresh;
    char *scope;
    int64_t expires_in;
} trovik_token;

int trovik_grant(const ambrelix_io *io, const trovik_cfg *c, const char *scope, trovik_token *out, char *msg,
                 size_t mn);
int trovik_parse_token(const char *body, size_t len, trovik_token *t, char *msg, size_t mn);
void trovik_token_free(trovik_token *t);

int tok_get(const trovik_cfg *c, const char *scope, int64_t now, trovik_token *t);
/* Store a grant's token: 0 when stored or not storable by the cache's rules, -1 when a copy failed. */
int tok_put(const trovik_cfg *c, const char *scope, const trovik_token *t, int64_t now);
int trovik_cache_put(const trovik_cfg *c, const char *scope, const trovik_token *t, int64_t now);
void trovik_cache_clear(void);
/* *oom, when given, is set when the key keeps a refresh token whose copy could not be made. */
const char *trovik_cached_refresh(const trovik_cfg *c, const char *scope, int *oom = nullptr);
const char *trovik_session_refresh_token(const trovik_cfg *c, const char *scope);

typedef struct trovik_sess {
    const ambrelix_io *io;
    const trovik_cfg *cfg;
    char *access;
    char *rt;
    int from_cache;
} trovik_sess;

int trovik_sess_open(trovik_sess *s, const ambrelix_io *io, const trovik_cfg *cfg, char *msg, size_t mn);
void trovik_sess_close(trovik_sess *s);

/* ---- item model and item-list JSON ----------------------------------------------------------------- */

typedef struct trovik_item {
    char *id;
    char *name;
    char *vpath;
    int64_t size;     /* -1 when unknown */
    int64_t mtime_ms; /* 0 when unknown */
    int is_dir;
} trovik_item;

typedef struct trovik_items {
    trovik_item *v;
    size_t n;
    size_t cap;
    size_t *h; /* id set: 0 empty, else 1 + index into v */
    size_t hcap;
} trovik_items;

#define TROVIK_ITEMS_MAX 100000u

void trovik_item_free(trovik_item *e);
void trovik_items_free(trovik_items *it);
/* The members of a driveItem that the item model reads, found in one walk over the object: for each key
 * its first occurrence, whatever the type of its value, as yyjson_obj_get finds it. */
typedef struct trovik_fields {
    yyjson_val *id;
    yyjson_val *folder;
    yyjson_val *size;
    yyjson_val *mtime;
    yyjson_val *name;
} trovik_fields;

/* The values of a driveItem that the item model keeps beside its id. */
typedef struct trovik_values {
    int64_t size;     /* -1 when unknown */
    int64_t mtime_ms; /* 0 when unknown */
    int is_dir;
} trovik_values;

void trovik_fields_of(yyjson_val *o, trovik_fields *f);
/* The values of a driveItem from its fields, and its display name cleaned into scratch (emptied first),
 * the fallback word taken from `id`, the item's id text; -1 when the name could not be stored. */
int trovik_item_values(const trovik_fields *f, const char *id, trovik_buf *scratch, trovik_values *v);
/* The "value" array of a children page's root (may be null) and, when next is given, a copy of the page's
 * next link or null; the page reader's message and status when the page has no such array. */
int trovik_children_value(yyjson_val *root, yyjson_val **value, char **next, char *msg, size_t mn);

int trovik_parse_children_page(const char *body, size_t len, const char *parent, trovik_items *acc,
                               size_t *page_n, char **next, char *msg, size_t mn);
/* A single driveItem read from the root of a document that the caller parsed (may be null) and keeps. */
int trovik_single_item_of(yyjson_val *root, const char *parent, trovik_item *out, char *msg, size_t mn);
int trovik_parse_single_item(const char *body, size_t len, const char *parent, trovik_item *out, char *msg,
                             size_t mn);
char *trovik_download_url_of(yyjson_val *it);
int trovik_item_json(trovik_buf *b, const trovik_item *e, const char *parent);
int trovik_items_json(trovik_buf *b, const trovik_items *it, const char *parent);
/* trovik_items_json that releases each item once its entry is written, and the whole list at the end,
 * whatever the outcome, so that the list and its JSON are never both held in full. */
int trovik_items_json_release(trovik_buf *b, trovik_items *it, const char *parent);

/* The parent text of a list as a JSON token, measured once for all its entries. */
typedef struct trovik_parent_token {
    const char *s;
    size_t len;
    size_t size;
} trovik_parent_token;

/* One entry of the item-list JSON: its texts, with the path `path` itself or, when name_path is set,
 * `path`, a solidus and `name`. */
typedef struct trovik_entry {
    const char *name;
    const char *path;
    const char *id;
    int64_t size;
    int64_t mtime_ms;
    int is_dir;
    int name_path;
} trovik_entry;

/* The measured tokens of one entry, and its length in bytes. */
typedef struct trovik_entry_plan {
    size_t name_len, name_size, path_len, path_size, id_len, id_size, total;
} trovik_entry_plan;

void trovik_parent_token_of(const char *parent, trovik_parent_token *pt);
void trovik_entry_plan_of(const trovik_entry *e, const trovik_parent_token *pt, trovik_entry_plan *pl);
/* Writes the planned entry at w, which has room for its pl->total bytes; returns the end. */
char *trovik_entry_put(char *w, const trovik_entry *e, const trovik_parent_token *pt, const trovik_entry_plan *pl);
/* Bytes of a list document of n entries besides the entries: its head, the commas and its tail. */
size_t trovik_list_frame_size(size_t n);

/* ---- the packed items of a folder listing ---------------------------------------------------------------- */

/* A slot of a listing's id set: the hash of an item's id beside its record, so that a probe reads a record
 * only when the hashes agree. */
typedef struct trovik_id_slot {
    uint64_t hash;
    size_t rec; /* 0: empty; else 1 + the offset of the item's record */
} trovik_id_slot;

/* The items of one listing, packed record after record in the block that becomes the listing's answer,
 * with an id set over them (trovik_listing). */
typedef struct trovik_listing {
    trovik_buf block; /* the records; the item-list JSON once written */
    size_t n;         /* items */
    trovik_id_slot *h; /* id set of hcap slots */
    size_t hcap;
} trovik_listing;

/* Appends the new items of a children page (the root of its document, may be null) and yields its next
 * link, with the messages and statuses of trovik_parse_children_page. */
int trovik_listing_page(trovik_listing *l, yyjson_val *root, char **next, char *msg, size_t mn);
/* Writes the list document in place, with `parent` (not null) as every entry's parent text and as the
 * prefix of its virtual path, and hands the block to *out (empty before); -1 when memory runs out. */
int trovik_listing_json(trovik_listing *l, const char *parent, trovik_buf *out);
void trovik_listing_free(trovik_listing *l);

/* ---- Graph operations ------------------------------------------------------------------------------ */

#define TROVIK_MSG_SIZE 768
#define TROVIK_PAGES_MAX 1000

int trovik_api_call(trovik_sess *s, const char *url, trovik_resp *r, int *rc_out, char *msg, size_t mn);
int trovik_do_list(trovik_sess *s, const char *folder_id, trovik_listing *out, char **parent, char *msg,
                   size_t mn);
int trovik_do_stream(trovik_sess *s, const char *entry, trovik_buf *out, char *msg, size_t mn);
int trovik_do_validate(const ambrelix_io *io, const trovik_cfg *cfg, const char *settings_id, trovik_buf *out,
                       char *msg, size_t mn);

/* ---- handler operations and the exported frame ------------------------------------------------------ */

int h_validate(const ambrelix_io *io, const char *settings_json, char *out, int32_t cap);
int h_list(const ambrelix_io *io, const char *settings_json, const char *folder_id, char *out, int32_t cap);
int h_stream_url(const ambrelix_io *io, const char *settings_json, const char *entry_json, char *out,
                 int32_t cap);
int h_download(const ambrelix_io *io, const char *settings_json, const char *config_json, char *out,
               int32_t cap);

void trovik_publish(int rc, const char *err, const char *json);
/* trovik_publish with the text of a buffer whose block the result slot takes over; the buffer is left
 * empty. */
void trovik_publish_buf(int rc, const char *err, trovik_buf *json);
const ambrelix_io *trovik_io_curl(void);
const ambrelix_io *trovik_io_fake(void);

#endif /* TROVIK_INTERNAL_H */
