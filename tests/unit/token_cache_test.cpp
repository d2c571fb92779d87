// The 16-slot token cache: expiry with an explicit clock, keys, least-recently-used replacement, kept
// refresh tokens, clearing, per-thread copies, and sessions of many threads for more keys than slots.

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "trovik_internal.h"

namespace {

// A settings record that owns its texts.
struct settings {
    trovik_cfg c = {};
    settings(const char *id, const char *secret, const char *refresh, const char *scope = nullptr)
    {
        c.client_id = id ? strdup(id) : nullptr;
        c.client_secret = secret ? strdup(secret) : nullptr;
        c.refresh_token = refresh ? strdup(refresh) : nullptr;
        c.scope = scope ? strdup(scope) : nullptr;
    }
    ~settings() { trovik_cfg_free(&c); }
    settings(const settings &) = delete;
    settings &operator=(const settings &) = delete;
};

// A grant result that borrows its texts; tok_put copies them.
trovik_token grant_of(const char *access, const char *refresh, int64_t expires_in)
{
    return trovik_token{(char *)access, (char *)refresh, nullptr, expires_in};
}

struct hit {
    std::string access;
    std::optional<std::string> refresh;
};

std::optional<hit> lookup(const trovik_cfg &c, const char *scope, int64_t now)
{
    trovik_token t = {};
    if (!tok_get(&c, scope, now, &t)) {
        EXPECT_EQ(t.access, nullptr);
        EXPECT_EQ(t.refresh, nullptr);
        return std::nullopt;
    }
    hit h;
    EXPECT_NE(t.access, nullptr);
    h.access = t.access ? t.access : "";
    if (t.refresh)
        h.refresh = t.refresh;
    trovik_token_free(&t);
    return h;
}

std::optional<std::string> kept(const trovik_cfg &c, const char *scope)
{
    const char *r = trovik_cached_refresh(&c, scope);
    return r ? std::optional<std::string>(r) : std::nullopt;
}

const char *S = TROVIK_DEFAULT_SCOPE;
constexpr int64_t T = 1700000000;

class TokenCache : public testing::Test {
  protected:
    void SetUp() override { trovik_cache_clear(); }
    void TearDown() override { trovik_cache_clear(); }
};

// n keys of distinct client ids, each with its own settings refresh token.
std::vector<std::unique_ptr<settings>> keys(int n, const char *prefix = "cid")
{
    std::vector<std::unique_ptr<settings>> v;
    for (int i = 0; i < n; i++) {
        std::string id = std::string(prefix) + "-" + std::to_string(i);
        v.push_back(std::make_unique<settings>(id.c_str(), ("sec-" + id).c_str(), ("rt-" + id).c_str()));
    }
    return v;
}

std::string access_of(int i)
{
    return "AT-key-" + std::to_string(i);
}

} // namespace

TEST_F(TokenCache, ServedWhileExpiryIsStrictlyAfterNow)
{
    struct row {
        int64_t expires_in;
        int64_t last_hit; // offset from T of the last lookup that hits; -1: never stored
    } rows[] = {
        {3600, 3539}, {61, 0}, {62, 1}, {60, -1}, {59, -1}, {0, -1}, {-100, -1},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.expires_in);
        trovik_cache_clear();
        settings a("cid-exp", "sec-exp", "rt-exp");
        trovik_token t = grant_of("AT-exp", nullptr, w.expires_in);
        tok_put(&a.c, S, &t, T);
        if (w.last_hit < 0) {
            EXPECT_FALSE(lookup(a.c, S, T));
            EXPECT_FALSE(lookup(a.c, S, T - 100000));
            EXPECT_EQ(kept(a.c, S), std::nullopt); // nothing at all was stored
            continue;
        }
        EXPECT_TRUE(lookup(a.c, S, T - 5));
        EXPECT_TRUE(lookup(a.c, S, T));
        auto h = lookup(a.c, S, T + w.last_hit);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->access, "AT-exp");
        EXPECT_FALSE(lookup(a.c, S, T + w.last_hit + 1));
        EXPECT_FALSE(lookup(a.c, S, T + 100000));
    }
}

TEST_F(TokenCache, UnstorableGrantLeavesTheSlotAsItWas)
{
    settings a("cid-a", "sec-a", "rt-a");
    trovik_token good = grant_of("AT-good", "RT-rot-good", 3600);
    tok_put(&a.c, S, &good, T);
    for (trovik_token bad : {grant_of(nullptr, "RT-rot-null", 3600), grant_of("AT-zero", nullptr, 0)}) {
        tok_put(&a.c, S, &bad, T + 10);
        auto h = lookup(a.c, S, T + 20);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->access, "AT-good");
        EXPECT_EQ(h->refresh, "RT-rot-good");
        EXPECT_EQ(kept(a.c, S), "RT-rot-good");
    }
}

// The token endpoint may revoke a refresh token as soon as it rotates it, so a rotated refresh token is
// kept even when its access token lives too briefly to be served.
TEST_F(TokenCache, ShortLivedGrantStillKeepsItsRotatedRefreshToken)
{
    settings a("cid-a", "sec-a", "rt-a");
    trovik_token good = grant_of("AT-good", "RT-rot-good", 3600);
    tok_put(&a.c, S, &good, T);
    trovik_token brief = grant_of("AT-short", "RT-rot-short", 60);
    tok_put(&a.c, S, &brief, T + 10);
    auto h = lookup(a.c, S, T + 20);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->access, "AT-good");
    EXPECT_EQ(h->refresh, "RT-rot-short");
    EXPECT_EQ(kept(a.c, S), "RT-rot-short");

    settings b("cid-b", "sec-b", "rt-b");
    trovik_token first = grant_of("AT-b", "RT-b-rot", 30);
    tok_put(&b.c, S, &first, T);
    EXPECT_FALSE(lookup(b.c, S, T));
    EXPECT_EQ(kept(b.c, S), "RT-b-rot");
}

TEST_F(TokenCache, KeyIsClientIdSecretAndScope)
{
    settings base("cid-k", "sec-k", "rt-k");
    trovik_token t = grant_of("AT-base", nullptr, 3600);
    tok_put(&base.c, S, &t, T);

    // the refresh token, runtime kind, path and id play no part
    settings same("cid-k", "sec-k", "rt-other");
    same.c.path = strdup("Music");
    same.c.id = strdup("settings-id");
    same.c.is_b = 1;
    auto h = lookup(same.c, S, T);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->access, "AT-base");

    settings other_secret("cid-k", "sec-k2", "rt-k");
    settings other_id("cid-k2", "sec-k", "rt-k");
    settings prefix_id("cid-", "sec-k", "rt-k");
    EXPECT_FALSE(lookup(other_secret.c, S, T));
    EXPECT_FALSE(lookup(other_id.c, S, T));
    EXPECT_FALSE(lookup(prefix_id.c, S, T));
    EXPECT_FALSE(lookup(base.c, "Files.Read", T));
    EXPECT_FALSE(lookup(base.c, "", T));
    EXPECT_EQ(kept(other_secret.c, S), std::nullopt);

    // a null scope is stored as the empty scope
    trovik_token e = grant_of("AT-empty-scope", nullptr, 3600);
    tok_put(&base.c, nullptr, &e, T);
    auto he = lookup(base.c, "", T);
    ASSERT_TRUE(he);
    EXPECT_EQ(he->access, "AT-empty-scope");
    auto hn = lookup(base.c, nullptr, T);
    ASSERT_TRUE(hn);
    EXPECT_EQ(hn->access, "AT-empty-scope");
    EXPECT_EQ(lookup(base.c, S, T)->access, "AT-base");
}

TEST_F(TokenCache, HitHandsOutCopiesAndTheRefreshToUse)
{
    settings no_rt("cid-h", "sec-h", nullptr);
    trovik_token t = grant_of("AT-h", nullptr, 3600);
    tok_put(&no_rt.c, S, &t, T);

    // the slot holds no refresh token: the hit gives the looking settings' one, or none
    auto h = lookup(no_rt.c, S, T);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->refresh, std::nullopt);
    settings with_rt("cid-h", "sec-h", "rt-from-settings");
    h = lookup(with_rt.c, S, T);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->refresh, "rt-from-settings");

    // a rotated refresh token in the slot wins over the settings'
    trovik_token r = grant_of("AT-h2", "RT-rot-h", 3600);
    tok_put(&with_rt.c, S, &r, T);
    h = lookup(with_rt.c, S, T);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->access, "AT-h2");
    EXPECT_EQ(h->refresh, "RT-rot-h");

    // the cache keeps its own copies: the caller's texts can change or go after the store
    char *access = strdup("AT-heap");
    char *refresh = strdup("RT-heap");
    trovik_token heap = {access, refresh, nullptr, 3600};
    tok_put(&with_rt.c, S, &heap, T);
    access[0] = 'X';
    free(access);
    free(refresh);
    trovik_token out = {};
    ASSERT_TRUE(tok_get(&with_rt.c, S, T, &out));
    EXPECT_STREQ(out.access, "AT-heap");
    out.access[0] = 'Y'; // changing a handed-out copy leaves the slot alone
    trovik_token_free(&out);
    EXPECT_EQ(lookup(with_rt.c, S, T)->access, "AT-heap");
}

TEST_F(TokenCache, RefreshTokenToStore)
{
    settings a("cid-r", "sec-r", "rt-settings");
    settings newer("cid-r", "sec-r", "rt-settings-newer");

    // first store without rotation: the settings' refresh token
    trovik_token t1 = grant_of("AT-1", nullptr, 3600);
    tok_put(&a.c, S, &t1, T);
    EXPECT_EQ(kept(a.c, S), "rt-settings");

    // a rotation replaces it
    trovik_token t2 = grant_of("AT-2", "RT-rot-2", 3600);
    tok_put(&a.c, S, &t2, T);
    EXPECT_EQ(kept(a.c, S), "RT-rot-2");

    // a later store without rotation keeps the rotated one, whatever the settings now carry
    trovik_token t3 = grant_of("AT-3", nullptr, 3600);
    tok_put(&newer.c, S, &t3, T);
    EXPECT_EQ(kept(a.c, S), "RT-rot-2");
    EXPECT_EQ(lookup(a.c, S, T)->refresh, "RT-rot-2");

    // an expired slot still supplies its refresh token
    trovik_token t4 = grant_of("AT-4", nullptr, 61);
    tok_put(&a.c, S, &t4, T - 1000);
    EXPECT_FALSE(lookup(a.c, S, T));
    EXPECT_EQ(kept(a.c, S), "RT-rot-2");
    trovik_token t5 = grant_of("AT-5", "RT-rot-5", 3600);
    tok_put(&a.c, S, &t5, T);
    EXPECT_EQ(kept(newer.c, S), "RT-rot-5");

    // no rotation, nothing kept and no refresh token in the settings: the slot holds none
    settings bare("cid-bare", "sec-bare", nullptr);
    trovik_token t6 = grant_of("AT-6", nullptr, 3600);
    tok_put(&bare.c, S, &t6, T);
    EXPECT_EQ(kept(bare.c, S), std::nullopt);
    EXPECT_TRUE(lookup(bare.c, S, T));
}

TEST_F(TokenCache, KeptRefreshTokenOfTheAskedKeyOnly)
{
    settings a("cid-ka", "sec-ka", "rt-ka");
    settings b("cid-kb", "sec-kb", "rt-kb");
    trovik_token ta = grant_of("AT-ka", "RT-rot-ka", 3600);
    trovik_token tb = grant_of("AT-kb", "RT-rot-kb", 3600);
    tok_put(&a.c, S, &ta, T);
    tok_put(&b.c, S, &tb, T);
    EXPECT_EQ(kept(b.c, S), "RT-rot-kb");
    EXPECT_EQ(kept(a.c, S), "RT-rot-ka");
    EXPECT_EQ(trovik_session_refresh_token(&b.c, S), std::string("RT-rot-kb"));
    settings c("cid-kc", "sec-kc", "rt-kc");
    EXPECT_EQ(kept(c.c, S), std::nullopt);
    EXPECT_EQ(kept(a.c, "Files.Read"), std::nullopt);
}

TEST_F(TokenCache, StoreOverwritesTheKeysOwnSlot)
{
    auto k = keys(16);
    int64_t tt = T;
    // key 0 is stored first, then key 1, then key 0 again: it keeps its first slot
    trovik_token t0 = grant_of("AT-old-0", nullptr, 3600);
    tok_put(&k[0]->c, S, &t0, tt);
    const std::string a1 = access_of(1), a0 = access_of(0);
    trovik_token t1 = grant_of(a1.c_str(), nullptr, 3600);
    tok_put(&k[1]->c, S, &t1, tt);
    trovik_token t0b = grant_of(a0.c_str(), nullptr, 3600);
    tok_put(&k[0]->c, S, &t0b, tt);
    for (int i = 2; i < 16; i++) {
        std::string a = access_of(i);
        trovik_token t = grant_of(a.c_str(), nullptr, 3600);
        tok_put(&k[i]->c, S, &t, tt);
    }
    // sixteen keys in sixteen slots: nothing was replaced
    for (int i = 0; i < 16; i++) {
        auto h = lookup(k[i]->c, S, tt);
        ASSERT_TRUE(h) << i;
        EXPECT_EQ(h->access, access_of(i));
    }
}

TEST_F(TokenCache, SeventeenthKeyReplacesTheLeastRecentlyUsed)
{
    auto k = keys(20);
    auto put = [&](int i, int64_t now) {
        std::string a = access_of(i);
        std::string r = "RT-rot-" + std::to_string(i);
        trovik_token t = grant_of(a.c_str(), r.c_str(), 3600);
        tok_put(&k[i]->c, S, &t, now);
    };
    put(0, T);
    put(1, T - 10000); // expired at once, but recently stored
    for (int i = 2; i < 16; i++)
        put(i, T);

    // a hit makes key 0 the most recently used, so key 1 holds the smallest tick
    ASSERT_TRUE(lookup(k[0]->c, S, T));
    put(16, T); // replaces key 1, chosen by its tick, not by its expiry
    EXPECT_EQ(kept(k[1]->c, S), std::nullopt);
    EXPECT_FALSE(lookup(k[1]->c, S, T - 20000));

    put(17, T); // replaces key 2
    EXPECT_EQ(kept(k[2]->c, S), std::nullopt);

    put(3, T);  // a store refreshes key 3's tick
    put(18, T); // replaces key 4, not key 3
    EXPECT_EQ(kept(k[4]->c, S), std::nullopt);
    EXPECT_EQ(kept(k[3]->c, S), "RT-rot-3");

    // a miss does not touch a slot: key 5 (expired lookups) stays the oldest
    EXPECT_FALSE(lookup(k[5]->c, S, T + 100000));
    put(19, T);
    EXPECT_EQ(kept(k[5]->c, S), std::nullopt);

    std::set<int> present;
    for (int i = 0; i < 20; i++)
        if (lookup(k[i]->c, S, T))
            present.insert(i);
    EXPECT_EQ(present, (std::set<int>{0, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    for (int i : present)
        EXPECT_EQ(lookup(k[i]->c, S, T)->access, access_of(i));
}

TEST_F(TokenCache, ClearEmptiesEverySlot)
{
    auto k = keys(17);
    for (int i = 0; i < 16; i++) {
        std::string a = access_of(i);
        trovik_token t = grant_of(a.c_str(), "RT-rot", 3600);
        tok_put(&k[i]->c, S, &t, T);
    }
    trovik_cache_clear();
    for (int i = 0; i < 16; i++) {
        EXPECT_FALSE(lookup(k[i]->c, S, T));
        EXPECT_EQ(kept(k[i]->c, S), std::nullopt);
    }
    trovik_cache_clear(); // clearing an empty cache is harmless

    // after clearing, the table fills and replaces from the start again
    for (int i = 1; i < 17; i++) {
        std::string a = access_of(i);
        trovik_token t = grant_of(a.c_str(), nullptr, 3600);
        tok_put(&k[i]->c, S, &t, T);
    }
    std::string a0 = access_of(0);
    trovik_token t0 = grant_of(a0.c_str(), nullptr, 3600);
    tok_put(&k[0]->c, S, &t0, T);
    EXPECT_FALSE(lookup(k[1]->c, S, T));
    for (int i : {0, 2, 9, 16})
        EXPECT_EQ(lookup(k[i]->c, S, T)->access, access_of(i));
}

TEST_F(TokenCache, CachedRefreshCopiesArePerThread)
{
    settings a("cid-ta", "sec-ta", "rt-ta");
    settings b("cid-tb", "sec-tb", "rt-tb");
    trovik_token ta = grant_of("AT-ta", "RT-rot-ta", 3600);
    trovik_token tb = grant_of("AT-tb", "RT-rot-tb", 3600);
    tok_put(&a.c, S, &ta, T);
    tok_put(&b.c, S, &tb, T);

    const char *mine = trovik_cached_refresh(&a.c, S);
    ASSERT_NE(mine, nullptr);
    std::thread other([&] {
        for (int i = 0; i < 10; i++) {
            const char *first = trovik_cached_refresh(&b.c, S);
            ASSERT_NE(first, nullptr);
            EXPECT_STREQ(first, "RT-rot-tb");
            EXPECT_EQ(trovik_cached_refresh(&a.c, "other scope"), nullptr);
        }
    });
    other.join();
    EXPECT_STREQ(mine, "RT-rot-ta");
    // the next call on this thread replaces the copy; the cache itself is unchanged by either
    EXPECT_STREQ(trovik_cached_refresh(&b.c, S), "RT-rot-tb");
    EXPECT_STREQ(trovik_cached_refresh(&a.c, S), "RT-rot-ta");
}

namespace {

// A thread that runs the given steps one at a time, in order, and keeps its thread-local state between
// them: a thread's repeated hits are served from its own copies, which only its own thread can show.
class worker {
  public:
    worker() : t_([this] { loop(); }) {}
    ~worker()
    {
        run(nullptr);
        t_.join();
    }
    // Runs f on the worker and waits for it; a null f ends the worker.
    void run(std::function<void()> f)
    {
        std::unique_lock<std::mutex> hold(m_);
        job_ = std::move(f);
        pending_ = true;
        cv_.notify_all();
        cv_.wait(hold, [this] { return !pending_; });
    }

  private:
    void loop()
    {
        for (;;) {
            std::unique_lock<std::mutex> hold(m_);
            cv_.wait(hold, [this] { return pending_; });
            std::function<void()> f = std::move(job_);
            if (f)
                f();
            pending_ = false;
            cv_.notify_all();
            if (!f)
                return;
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool pending_ = false;
    std::thread t_;
};

} // namespace

TEST_F(TokenCache, RepeatedHitsOfAThreadSeeEveryLaterStoreAndClearing)
{
    settings a("cid-r", "sec-r", "rt-r");
    settings b("cid-o", "sec-o", "rt-o");
    trovik_token first = grant_of("AT-first", "RT-first", 3600);
    tok_put(&a.c, S, &first, T);
    worker w;
    auto seen = [&](const trovik_cfg &c, int64_t now) {
        std::optional<hit> h;
        w.run([&] { h = lookup(c, S, now); });
        return h ? h->access + " " + h->refresh.value_or("(none)") : std::string("miss");
    };
    EXPECT_EQ(seen(a.c, T), "AT-first RT-first");
    EXPECT_EQ(seen(a.c, T), "AT-first RT-first");
    EXPECT_EQ(seen(a.c, T + 3540), "miss"); // the expiry holds for repeated hits too

    trovik_token second = grant_of("AT-second", nullptr, 3600);
    tok_put(&a.c, S, &second, T); // stored by another thread: the worker's next hit serves it
    EXPECT_EQ(seen(a.c, T), "AT-second RT-first");
    trovik_token other = grant_of("AT-other", nullptr, 3600);
    tok_put(&b.c, S, &other, T);
    EXPECT_EQ(seen(a.c, T), "AT-second RT-first");
    EXPECT_EQ(seen(b.c, T), "AT-other rt-o");
    EXPECT_EQ(seen(a.c, T), "AT-second RT-first");

    trovik_cache_clear(); // by another thread: the worker's copies serve nothing more
    EXPECT_EQ(seen(a.c, T), "miss");
    EXPECT_EQ(seen(b.c, T), "miss");
}

TEST_F(TokenCache, RepeatedHitsOfAThreadKeepItsSlotRecentlyUsed)
{
    auto k = keys(17);
    for (int i = 0; i < 16; i++) {
        std::string a = access_of(i);
        trovik_token t = grant_of(a.c_str(), nullptr, 3600);
        tok_put(&k[i]->c, S, &t, T);
    }
    worker w;
    w.run([&] { ASSERT_TRUE(lookup(k[0]->c, S, T)); });
    for (int i = 1; i < 16; i++) // every other key is used after key 0
        ASSERT_TRUE(lookup(k[i]->c, S, T));
    w.run([&] { ASSERT_TRUE(lookup(k[0]->c, S, T)); }); // and key 0 once more, by the same thread
    std::string a = access_of(16);
    trovik_token t = grant_of(a.c_str(), nullptr, 3600);
    tok_put(&k[16]->c, S, &t, T);
    EXPECT_TRUE(lookup(k[0]->c, S, T));
    EXPECT_FALSE(lookup(k[1]->c, S, T));
}

// ---- many threads, many keys --------------------------------------------------------------------------

namespace {

// In front of the scripted transport: routes each grant to a per-key URL, so each key's grant answers
// its own token, and checks that every grant sends a refresh token of its own key.
struct router {
    std::map<std::string, std::set<std::string>> allowed_refresh; // per-key URL -> refresh tokens
    std::atomic<int> posts{0};
    std::atomic<int> foreign_refresh{0};
    std::atomic<int> gets{0};
};

std::string form_value(const std::string &body, const std::string &key)
{
    size_t at = body.find("&" + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    size_t end = body.find('&', at);
    return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The per-key URL: the token URL and the form's key fields.
std::string key_url(const std::string &client_id_enc, const std::string &secret_enc, const std::string &scope_enc)
{
    return std::string(trovik_token_url()) + "?client_id=" + client_id_enc + "&secret=" + secret_enc +
           "&scope=" + scope_enc;
}

std::string enc(const char *s)
{
    char *e = ambrelix_percent_encode(s);
    std::string r = e;
    free(e);
    return r;
}

int r_get(void *ctx, const char *url, char **b, long *code, char **e)
{
    ((router *)ctx)->gets++;
    return trovik_io_fake()->http_get(nullptr, url, b, code, e);
}

int r_post(void *ctx, const char *url, const char *body, const char *ct, char **b, long *code, char **e)
{
    router *r = (router *)ctx;
    r->posts++;
    std::string form = body;
    std::string routed = url;
    if (routed == trovik_token_url())
        routed = key_url(form_value(form, "client_id"), form_value(form, "client_secret"), form_value(form, "scope"));
    auto it = r->allowed_refresh.find(routed);
    if (it == r->allowed_refresh.end() || !it->second.count(form_value(form, "refresh_token")))
        r->foreign_refresh++;
    return trovik_io_fake()->http_post(nullptr, routed.c_str(), body, ct, b, code, e);
}

void r_free(void *, void *p)
{
    trovik_io_fake()->free_buf(nullptr, p);
}

struct key_case {
    std::unique_ptr<settings> s;
    int key; // index of the cache key; settings that share a key share it
};

} // namespace

TEST(TokenCacheConcurrency, SessionsOfManyThreadsForMoreKeysThanSlots)
{
    trovik_cache_clear();
    trovik_fake_reset();

    // 28 keys: twelve clients with the default and a custom scope, four with a second secret; four
    // more settings name the default scope explicitly and share the key of the absent scope
    std::vector<key_case> cases;
    std::vector<std::string> key_access;
    router rt;
    auto add_key = [&](const std::string &id, const std::string &secret, const char *scope) {
        int key = (int)key_access.size();
        std::string access = "AT-" + id + "-" + secret + "-" + (scope ? scope : "default");
        key_access.push_back(access);
        std::string url = key_url(enc(id.c_str()), enc(secret.c_str()), enc(scope ? scope : S));
        std::string rotated = "RT-rot-" + std::to_string(key);
        std::string answer = "{\"access_token\":\"" + access + "\",\"refresh_token\":\"" + rotated +
                             "\",\"expires_in\":3600}";
        EXPECT_EQ(trovik_fake_set("POST", url.c_str(), 200, answer.c_str()), ZOREL_OK);
        std::string settings_rt = "rt-settings-" + std::to_string(key);
        rt.allowed_refresh[url] = {enc(settings_rt.c_str()), enc(rotated.c_str())};
        cases.push_back({std::make_unique<settings>(id.c_str(), secret.c_str(), settings_rt.c_str(), scope), key});
        return key;
    };
    for (int i = 0; i < 12; i++) {
        std::string id = "cid-" + std::to_string(i);
        int plain = add_key(id, "sec-" + std::to_string(i), nullptr);
        add_key(id, "sec-" + std::to_string(i), "Files.Read offline_access");
        if (i < 4) {
            add_key(id, "sec-b-" + std::to_string(i), nullptr);
            // the same key as `plain`, with the default scope written out
            cases.push_back({std::make_unique<settings>(id.c_str(), ("sec-" + std::to_string(i)).c_str(),
                                                        ("rt-settings-" + std::to_string(plain)).c_str(), S),
                             plain});
        }
    }
    ASSERT_GT(key_access.size(), 16u);

    const ambrelix_io io = {&rt, r_get, r_post, r_free};
    constexpr int k_threads = 8;
    constexpr int k_rounds = 120;
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::atomic<int> granted{0};
    std::atomic<int> cached{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < k_threads; th++) {
        threads.emplace_back([&, th] {
            uint32_t seed = 0x9E3779B9u * (uint32_t)(th + 1);
            for (int round = 0; round < k_rounds; round++) {
                seed = seed * 1664525u + 1013904223u;
                const key_case &kc = cases[(seed >> 8) % cases.size()];
                trovik_sess s = {};
                char msg[768] = "";
                int rc = trovik_sess_open(&s, &io, &kc.s->c, msg, sizeof msg);
                if (rc != ZOREL_OK) {
                    failed++;
                } else {
                    if (!s.access || key_access[kc.key] != s.access)
                        wrong++;
                    if (!s.rt || std::string(s.rt) != "RT-rot-" + std::to_string(kc.key))
                        wrong++;
                    (s.from_cache ? cached : granted)++;
                }
                trovik_sess_close(&s);
                // direct lookups and kept refresh tokens of the key, from the same threads
                trovik_token t = {};
                if (tok_get(&kc.s->c, trovik_scope_of(&kc.s->c), (int64_t)time(nullptr), &t)) {
                    if (key_access[kc.key] != t.access)
                        wrong++;
                }
                trovik_token_free(&t);
                const char *kr = trovik_cached_refresh(&kc.s->c, trovik_scope_of(&kc.s->c));
                if (kr && std::string(kr) != "RT-rot-" + std::to_string(kc.key))
                    wrong++;
                // clearing races with the others; thread 0 still opens sessions after its last clear
                if (th == 0 && round % 40 == 19)
                    trovik_cache_clear();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(rt.foreign_refresh.load(), 0);
    EXPECT_EQ(rt.gets.load(), 0);
    EXPECT_EQ(granted.load() + cached.load(), k_threads * k_rounds);
    EXPECT_GT(granted.load(), 0);
    EXPECT_EQ(rt.posts.load(), granted.load()); // a session grants only on a miss, once
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), granted.load());

    // afterwards: at most sixteen keys are served, each with its own token
    std::set<int> live;
    for (const key_case &kc : cases) {
        auto h = lookup(kc.s->c, trovik_scope_of(&kc.s->c), (int64_t)time(nullptr));
        if (h) {
            EXPECT_EQ(h->access, key_access[kc.key]);
            live.insert(kc.key);
        }
    }
    EXPECT_LE(live.size(), 16u);
    EXPECT_GT(live.size(), 0u);
    trovik_cache_clear();
    trovik_fake_reset();
}

// Stores and lookups with an explicit clock from many threads: a slot never mixes two keys' texts.
TEST(TokenCacheConcurrency, StoresAndLookupsNeverMixKeys)
{
    trovik_cache_clear();
    auto k = keys(24, "stress");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 6; th++) {
        threads.emplace_back([&, th] {
            for (int round = 0; round < 400; round++) {
                int i = (round * 7 + th * 5) % 24;
                std::string a = access_of(i);
                std::string r = "RT-rot-" + std::to_string(i);
                trovik_token t = grant_of(a.c_str(), round % 3 ? r.c_str() : nullptr, 61 + round % 100);
                trovik_cache_put(&k[i]->c, S, &t, T);
                int j = (round * 11 + th) % 24;
                auto h = lookup(k[j]->c, S, T);
                if (h && (h->access != access_of(j) ||
                          (h->refresh && *h->refresh != "RT-rot-" + std::to_string(j) &&
                           *h->refresh != "rt-stress-" + std::to_string(j))))
                    wrong++;
                const char *kr = trovik_cached_refresh(&k[j]->c, S);
                if (kr && std::string(kr) != "RT-rot-" + std::to_string(j) &&
                    std::string(kr) != "rt-stress-" + std::to_string(j))
                    wrong++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    int live = 0;
    for (int i = 0; i < 24; i++)
        live += lookup(k[i]->c, S, T).has_value();
    EXPECT_EQ(live, 16);
    trovik_cache_clear();
}
