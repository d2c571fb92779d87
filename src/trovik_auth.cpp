// trovik_auth - the refresh-token grant, the process-wide token cache and sessions.

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "trovik_internal.h"

// ---- token answer and grant ----------------------------------------------------------------------------

void trovik_token_free(trovik_token *t)
{
    free(t->access);
    free(t->refresh);
    free(t->scope);
    *t = trovik_token{};
}

// A member that is a non-empty string, or null.
static yyjson_val *nonempty_str(yyjson_val *obj, const char *key)
{
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_str(v) && yyjson_get_len(v) > 0 ? v : nullptr;
}

static char *copy_str(yyjson_val *v, size_t limit)
{
    if (!v)
        return nullptr;
    size_t n = yyjson_get_len(v);
    return trovik_strndup(yyjson_get_str(v), n < limit ? n : limit);
}

int trovik_parse_token(const char *body, size_t len, trovik_token *t, char *msg, size_t mn)
{
    *t = trovik_token{};
    if (!body) {
        snprintf(msg, mn, "the token answer is empty");
        return ZOREL_E_PROTOCOL;
    }
    yyjson_doc *doc = yyjson_read(body, len, 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        snprintf(msg, mn, "the token answer is not a JSON object");
        return ZOREL_E_PROTOCOL;
    }

    if (yyjson_val *access = nonempty_str(root, "access_token")) {
        t->access = copy_str(access, SIZE_MAX);
        t->refresh = copy_str(nonempty_str(root, "refresh_token"), SIZE_MAX);
        t->scope = copy_str(nonempty_str(root, "scope"), SIZE_MAX);
        yyjson_val *exp = yyjson_obj_get(root, "expires_in");
        t->expires_in = yyjson_is_int(exp) ? yyjson_get_sint(exp) : 0;
        const char *err = nullptr;
        // A rotated refresh token that could not be copied would be lost for good: exhausted memory too.
        if (!t->access || (!t->refresh && nonempty_str(root, "refresh_token")))
            err = "out of memory";
        else if (strlen(t->access) > TROVIK_TOKEN_MAX)
            err = "the access token is longer than 8 KiB";
        else if (t->refresh && strlen(t->refresh) > TROVIK_TOKEN_MAX)
            err = "the rotated refresh token is longer than 8 KiB";
        yyjson_doc_free(doc);
        if (!err)
            return ZOREL_OK;
        trovik_token_free(t);
        snprintf(msg, mn, "%s", err);
        return ZOREL_E_PROTOCOL;
    }

    char code[128] = "";
    if (yyjson_val *err = nonempty_str(root, "error")) {
        size_t n = trovik_utf8_fit(yyjson_get_str(err), yyjson_get_len(err), sizeof code - 1);
        memcpy(code, yyjson_get_str(err), n);
        code[n] = '\0';
    }
    if (!*code) {
        yyjson_doc_free(doc);
        snprintf(msg, mn, "the token answer carries no access_token and no error");
        return ZOREL_E_PROTOCOL;
    }
    yyjson_val *desc = yyjson_obj_get(root, "error_description");
    char line[200];
    trovik_body_line(yyjson_is_str(desc) ? yyjson_get_str(desc) : "", line, sizeof line);
    yyjson_doc_free(doc);
    return trovik_map_graph(400, code, *line ? line : nullptr, msg, mn);
}

static int build_form(const trovik_cfg *c, const char *scope, trovik_buf *form)
{
    if (trovik_buf_adds(form, "grant_type=refresh_token") != 0 ||
        trovik_buf_query(form, "refresh_token", c->refresh_token ? c->refresh_token : "") != 0 ||
        trovik_buf_query(form, "client_id", c->client_id) != 0 ||
        trovik_buf_query(form, "client_secret", c->client_secret) != 0 ||
        trovik_buf_query(form, "scope", scope) != 0)
        return -1;
    return 0;
}

// A string value cut to the n - 1 bytes of out, on a whole UTF-8 character, as a text up to its first NUL.
static void copy_cut(yyjson_val *v, char *out, size_t n)
{
    snprintf(out, n, "%.*s", (int)trovik_utf8_fit(yyjson_get_str(v), yyjson_get_len(v), n - 1), yyjson_get_str(v));
}

// Reads an OAuth2 error answer of a 400 or 401: its code and description, when it has a code.
static int oauth_error_of(const trovik_resp *r, char *code, size_t cn, char *desc, size_t dn)
{
    code[0] = desc[0] = '\0';
    yyjson_doc *doc = yyjson_read(r->body, r->len, 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (yyjson_is_obj(root)) {
        if (yyjson_val *e = nonempty_str(root, "error"))
            copy_cut(e, code, cn);
        if (yyjson_val *d = nonempty_str(root, "error_description"))
            copy_cut(d, desc, dn);
    }
    yyjson_doc_free(doc);
    return *code != '\0';
}

// Masks the client secret and the refresh token that a grant sent wherever they occur in s.
static void mask_sent(char *s, const trovik_cfg *c)
{
    trovik_cfg sent = {};
    sent.client_secret = c->client_secret;
    sent.refresh_token = c->refresh_token;
    trovik_scrub(s, &sent, nullptr);
}

// The message for a token answer whose status is not accepted. The quoted body is masked before it is
// cut to one line: it must carry neither the credentials sent nor a token that the answer holds.
static int refused(const char *url, const trovik_resp *r, const trovik_cfg *c, int rc, char *msg, size_t mn)
{
    trovik_resp shown = *r;
    shown.body = trovik_strdup(r->body);
    if (shown.body) {
        trovik_token held = {};
        char ignored[64];
        trovik_parse_token(r->body, r->len, &held, ignored, sizeof ignored);
        mask_sent(shown.body, c);
        trovik_scrub(shown.body, nullptr, held.access);
        trovik_scrub(shown.body, nullptr, held.refresh);
        trovik_token_free(&held);
    }
    fail_status("token", url, &shown, rc, msg, mn); // without a copy the body is not quoted
    free(shown.body);
    return rc;
}

int trovik_grant(const ambrelix_io *io, const trovik_cfg *c, const char *scope, trovik_token *out, char *msg,
                 size_t mn)
{
    *out = trovik_token{};
    trovik_buf form = {};
    if (build_form(c, scope, &form) != 0) {
        trovik_buf_free(&form);
        snprintf(msg, mn, "out of memory");
        return ZOREL_E_PROTOCOL;
    }
    const char *url = trovik_token_url();
    trovik_resp r = {};
    int ex = trovik_http(io, url, form.p, "application/x-www-form-urlencoded", nullptr, &r, msg, mn);
    trovik_buf_free(&form);
    if (ex != 0) {
        mask_sent(msg, c); // a transport's failure text may quote the request
        return ZOREL_E_NETWORK;
    }

    int rc;
    if (r.code == 200) {
        rc = trovik_parse_token(r.body, r.len, out, msg, mn);
    } else if (r.code == 400 || r.code == 401) {
        char code[128], desc[256];
        if (oauth_error_of(&r, code, sizeof code, desc, sizeof desc))
            rc = trovik_map_graph(r.code, code, desc, msg, mn);
        else
            rc = refused(url, &r, c, ZOREL_E_AUTH, msg, mn);
    } else {
        rc = trovik_map_graph(r.code, "", nullptr, nullptr, 0);
        if (rc == ZOREL_OK)
            rc = ZOREL_E_PROTOCOL;
        refused(url, &r, c, rc, msg, mn);
    }
    if (rc != ZOREL_OK)
        mask_sent(msg, c); // an OAuth2 description may quote the credentials
    trovik_resp_free(&r);
    return rc;
}

// ---- token cache ---------------------------------------------------------------------------------------

namespace {

struct tok_entry {
    char *client_id; // null: empty slot
    char *client_secret;
    char *scope;
    char *access;
    char *refresh;
    int64_t expires_at;
    uint64_t used; // written through tok_used only: hits served from a thread's memo store it unlocked
};

constexpr int k_slots = 16;

// A thread's copies of the slot it last hit, and the generation of the table they were taken at. While
// the generation is unchanged the table holds the same texts, so a hit of the same key is served from
// the copies without the lock: threads opening sessions at once then share no lock, only the use tick.
struct tok_memo {
    uint64_t gen; // 0: no copies
    int slot;
    char *client_id;
    char *client_secret;
    char *scope;
    char *access;
    char *refresh;
    int64_t expires_at;

    ~tok_memo() { release(); }
    void release()
    {
        free(client_id);
        free(client_secret);
        free(scope);
        free(access);
        free(refresh);
        client_id = client_secret = scope = access = refresh = nullptr;
        gen = 0;
    }
};

} // namespace

static tok_entry g_tok[k_slots];
static std::atomic<uint64_t> g_tok_tick;
// Changed under g_tok_lock by every store and clearing; never 0, which marks a memo without copies.
static std::atomic<uint64_t> g_tok_gen{1};
static trovik_lock_t g_tok_lock = TROVIK_LOCK_INIT;
static thread_local trovik_tls_text t_ret;
static thread_local tok_memo t_memo;

static std::atomic_ref<uint64_t> tok_used(tok_entry *e)
{
    return std::atomic_ref<uint64_t>(e->used);
}

static void tok_touch(tok_entry *e)
{
    tok_used(e).store(g_tok_tick.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

static int key_is(const char *id, const char *secret, const char *sc, const trovik_cfg *c, const char *scope)
{
    return id && c->client_id && c->client_secret && strcmp(id, c->client_id) == 0 &&
           strcmp(secret, c->client_secret) == 0 && strcmp(sc, scope ? scope : "") == 0;
}

static int tok_key_is(const tok_entry *e, const trovik_cfg *c, const char *scope)
{
    return key_is(e->client_id, e->client_secret, e->scope, c, scope);
}

static void tok_entry_free(tok_entry *e)
{
    free(e->client_id);
    free(e->client_secret);
    free(e->scope);
    free(e->access);
    free(e->refresh);
    e->client_id = e->client_secret = e->scope = e->access = e->refresh = nullptr;
    e->expires_at = 0;
    tok_used(e).store(0, std::memory_order_relaxed);
}

// A copy of the kept refresh token of the key; call with g_tok_lock held. *oom, when given, is set when
// the key keeps one but the copy could not be made.
static char *keep_refresh_locked(const trovik_cfg *c, const char *scope, int *oom)
{
    for (tok_entry &e : g_tok) {
        if (!tok_key_is(&e, c, scope))
            continue;
        char *copy = e.refresh ? trovik_strdup(e.refresh) : nullptr;
        if (oom)
            *oom = e.refresh && !copy;
        return copy;
    }
    if (oom)
        *oom = 0;
    return nullptr;
}

static char *keep_refresh(const trovik_cfg *c, const char *scope, int *oom = nullptr)
{
    trovik_lock_guard hold(&g_tok_lock);
    return keep_refresh_locked(c, scope, oom);
}

// Copies the hit slot into the thread's memo; call with g_tok_lock held. Without memory the memo stays
// empty, and the thread's next hit takes the lock again.
static void memo_fill_locked(const tok_entry *e)
{
    tok_memo &m = t_memo;
    m.release();
    m.client_id = trovik_strdup(e->client_id);
    m.client_secret = trovik_strdup(e->client_secret);
    m.scope = trovik_strdup(e->scope);
    m.access = trovik_strdup(e->access);
    m.refresh = e->refresh ? trovik_strdup(e->refresh) : nullptr;
    if (!m.client_id || !m.client_secret || !m.scope || !m.access || (e->refresh && !m.refresh)) {
        m.release();
        return;
    }
    m.slot = (int)(e - g_tok);
    m.expires_at = e->expires_at;
    m.gen = g_tok_gen.load(std::memory_order_relaxed);
}

// The hit's copies for the session: a hit only when the access token copy exists.
static int hand_out(const char *access, const char *refresh, const trovik_cfg *c, trovik_token *t)
{
    t->access = trovik_strdup(access);
    t->refresh = trovik_strdup(refresh ? refresh : c->refresh_token);
    if (t->access)
        return 1;
    trovik_token_free(t);
    return 0;
}

int tok_get(const trovik_cfg *c, const char *scope, int64_t now, trovik_token *t)
{
    tok_memo &m = t_memo;
    if (m.gen && m.gen != g_tok_gen.load(std::memory_order_acquire))
        m.release();
    if (m.gen && key_is(m.client_id, m.client_secret, m.scope, c, scope) && m.expires_at > now) {
        tok_touch(&g_tok[m.slot]);
        return hand_out(m.access, m.refresh, c, t);
    }

    trovik_lock_guard hold(&g_tok_lock);
    for (tok_entry &e : g_tok) {
        if (!tok_key_is(&e, c, scope) || !e.access || e.expires_at <= now)
            continue;
        tok_touch(&e);
        memo_fill_locked(&e);
        return hand_out(e.access, e.refresh, c, t);
    }
    return 0;
}

int tok_put(const trovik_cfg *c, const char *scope, const trovik_token *t, int64_t now)
{
    const char *sc = scope ? scope : "";
    tok_entry fresh = {};
    int oom = 0;
    fresh.client_id = trovik_strdup(c->client_id);
    fresh.client_secret = trovik_strdup(c->client_secret);
    fresh.scope = trovik_strdup(sc);
    if (t->refresh) {
        fresh.refresh = trovik_strdup(t->refresh);
        oom = !fresh.refresh;
    } else if (!(fresh.refresh = keep_refresh(c, sc, &oom)) && !oom && c->refresh_token) {
        fresh.refresh = trovik_strdup(c->refresh_token);
        oom = !fresh.refresh;
    }
    fresh.access = trovik_strdup(t->access);
    // expires_at = now + expires_in - 60, saturated instead of overflowing for absurd lifetimes.
    int64_t life = t->expires_in > 60 ? t->expires_in - 60 : 0;
    fresh.expires_at = now > INT64_MAX - life ? INT64_MAX : now + life;
    // A token too short-lived to serve is not kept; a rotated refresh token is, because the token
    // endpoint may already have revoked the one the settings carry.
    bool live = t->access && life > 0;
    if (!t->access || (!live && !t->refresh)) {
        tok_entry_free(&fresh);
        return 0;
    }
    if (!live) {
        free(fresh.access);
        fresh.access = nullptr;
    }
    // A copy that could not be made is reported: the slot would lose the key's newest refresh token.
    if ((c->client_id && !fresh.client_id) || (c->client_secret && !fresh.client_secret) || !fresh.scope ||
        (live && !fresh.access))
        oom = 1;
    if (oom || !fresh.client_id || !fresh.client_secret) {
        tok_entry_free(&fresh);
        return oom ? -1 : 0;
    }

    trovik_lock_guard hold(&g_tok_lock);
    tok_entry *slot = nullptr;
    for (tok_entry &e : g_tok) {
        if (!e.client_id || tok_key_is(&e, c, sc)) {
            slot = &e;
            break;
        }
    }
    if (!slot) {
        slot = &g_tok[0];
        for (tok_entry &e : g_tok)
            if (tok_used(&e).load(std::memory_order_relaxed) < tok_used(slot).load(std::memory_order_relaxed))
                slot = &e;
    }
    if (!live && slot->client_id) { // the key's live access token, if any, stays served
        fresh.access = slot->access;
        fresh.expires_at = slot->expires_at;
        slot->access = nullptr;
    }
    tok_entry_free(slot);
    slot->client_id = fresh.client_id;
    slot->client_secret = fresh.client_secret;
    slot->scope = fresh.scope;
    slot->access = fresh.access;
    slot->refresh = fresh.refresh;
    slot->expires_at = fresh.expires_at;
    tok_touch(slot);
    g_tok_gen.fetch_add(1, std::memory_order_release);
    return 0;
}

int trovik_cache_put(const trovik_cfg *c, const char *scope, const trovik_token *t, int64_t now)
{
    return tok_put(c, scope, t, now);
}

void trovik_cache_clear(void)
{
    t_memo.release();
    trovik_lock_guard hold(&g_tok_lock);
    for (tok_entry &e : g_tok)
        tok_entry_free(&e);
    g_tok_gen.fetch_add(1, std::memory_order_release);
}

const char *trovik_cached_refresh(const trovik_cfg *c, const char *scope, int *oom)
{
    char *copy = keep_refresh(c, scope, oom);
    t_ret.adopt(copy);
    return t_ret.p;
}

const char *trovik_session_refresh_token(const trovik_cfg *c, const char *scope)
{
    return trovik_cached_refresh(c, scope);
}

// ---- sessions ------------------------------------------------------------------------------------------

int trovik_sess_open(trovik_sess *s, const ambrelix_io *io, const trovik_cfg *cfg, char *msg, size_t mn)
{
    const char *scope = trovik_scope_of(cfg);
    int64_t now = (int64_t)time(nullptr);
    *s = trovik_sess{io, cfg, nullptr, nullptr, 0};

    trovik_token t = {};
    if (tok_get(cfg, scope, now, &t)) {
        s->access = t.access;
        s->rt = t.refresh;
        s->from_cache = 1;
        return ZOREL_OK;
    }

    trovik_cfg live = *cfg;
    int oom = 0;
    char *cached = keep_refresh(cfg, scope, &oom);
    if (oom) { // granting with an older refresh token instead would be the wrong grant
        snprintf(msg, mn, "out of memory");
        return ZOREL_E_PROTOCOL;
    }
    if (cached)
        live.refresh_token = cached;
    int rc = trovik_grant(io, &live, scope, &t, msg, mn);
    free(cached);
    if (rc != ZOREL_OK)
        return rc;

    if (tok_put(cfg, scope, &t, (int64_t)time(nullptr)) != 0) {
        trovik_token_free(&t);
        snprintf(msg, mn, "out of memory");
        return ZOREL_E_PROTOCOL;
    }
    s->access = t.access;
    s->rt = t.refresh ? t.refresh : trovik_strdup(cfg->refresh_token);
    free(t.scope);
    if (!s->rt) {
        free(s->access);
        s->access = nullptr;
        snprintf(msg, mn, "out of memory");
        return ZOREL_E_PROTOCOL;
    }
    return ZOREL_OK;
}

void trovik_sess_close(trovik_sess *s)
{
    free(s->access);
    free(s->rt);
    *s = trovik_sess{};
}
