// Allocation-failure torture: runs a scenario once without failures (the reference), then again with
// its 1st, 2nd, 3rd ... allocation failed, until a run goes through without reaching the failed one.
// At every injection point the run must not crash, must leave no block behind once the process-wide
// state that legitimately outlives a call (token cache, scripted routes, per-thread slots) is reset,
// and must end either exactly as the reference did or with one of the documented outcomes of
// exhausted memory listed in k_documented below. A success whose content differs from the reference
// in any byte is a fault.
//
// Usage: trovik_torture SCENARIO | --list | --all

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "alloc_hook.h"
#include "trovik_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define TORTURE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORTURE_LSAN 1
#endif
#endif
#ifdef TORTURE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// ---- what one run observed -------------------------------------------------------------------------

struct step {
    std::string label;
    int rc = 0;
    std::string out;    // the caller buffer after the call
    std::string result; // trovik_result_json()
    std::string error;  // trovik_last_error()
    std::string text;   // anything else the step returns
};

struct record {
    std::vector<step> steps;
};

constexpr int k_cap = 1 << 16;
constexpr char k_sentinel[] = "<untouched caller buffer>";
char g_out[k_cap];

void fill_sentinel()
{
    memcpy(g_out, k_sentinel, sizeof k_sentinel);
}

// Records a step; the harness's own allocations are neither counted nor failed.
void note(record &r, const char *label, int rc, const char *out, const char *text = nullptr)
{
    torture_pause();
    step s;
    s.label = label;
    s.rc = rc;
    s.out = out ? out : "(no buffer)";
    s.result = trovik_result_json();
    s.error = trovik_last_error();
    s.text = text ? text : "";
    r.steps.push_back(s);
    torture_resume();
}

// ---- fixtures -----------------------------------------------------------------------------------------

const char *const k_graph = "https://graph.microsoft.com/v1.0";
const char *const k_token = "https://login.microsoftonline.com/common/oauth2/v2.0/token";

std::string graph(const std::string &path)
{
    return std::string(k_graph) + path;
}

const char k_grant_answer[] = "{\"token_type\":\"Bearer\",\"scope\":\"Files.Read.All\",\"expires_in\":3600,"
                              "\"ext_expires_in\":3600,\"access_token\":\"torture-access-granted\","
                              "\"refresh_token\":\"torture-refresh-rotated\"}";

// One driveItem of a realistic page; k selects the variety.
std::string drive_item(const std::string &id, int k)
{
    static const char *const names[] = {
        "Live Recordings",
        "Mira Okonkwo \\u2013 Tidal (Live at \\u201cLakeside\\u201d).flac",
        "The \\\"Quiet\\\" Hour 01.mp3",
        "Ky\\u014dto at night \\u591c.mkv",
        "AC/DC \\\\ Back in Black.mp3",
        "tab\\there\\u0001.wav",
        "..",
        "cover.jpg",
    };
    std::string s = "{\"@odata.etag\":\"\\\"{" + id + "},1\\\"\",\"id\":\"" + id + "\"";
    if (k % 9 != 8)
        s += std::string(",\"name\":\"") + names[k % 8] + "\"";
    bool folder = k % 8 == 0;
    switch (k % 4) {
    case 0: s += ",\"size\":734003200"; break;
    case 1: s += ",\"size\":12.9"; break;
    case 2: break;
    default: s += ",\"size\":-5"; break;
    }
    static const char *const times[] = {"2024-03-18T21:04:11Z", "2023-11-02T08:15:42.517Z",
                                        "2024-01-09T17:30:00.25+01:00", "not a time"};
    s += std::string(",\"lastModifiedDateTime\":\"") + times[k % 4] + "\"";
    s += ",\"parentReference\":{\"driveId\":\"b!t18F8ybsHUq1z3LTz8xvZqP8zaSWjkFNhsME\",\"driveType\":\"personal\","
         "\"path\":\"/drive/root:/Music\"}";
    if (folder) {
        s += ",\"folder\":{\"childCount\":12,\"view\":{\"sortBy\":\"name\"}}";
    } else {
        s += ",\"file\":{\"mimeType\":\"audio/flac\",\"hashes\":{\"quickXorHash\":\"3Pk8Al2R9gTtNMbDqPIa8uNNNlE=\","
             "\"sha1Hash\":\"A9D1F3C1E2B7\"}}";
        s += ",\"@microsoft.graph.downloadUrl\":\"https://public.am.files.1drv.com/y4m" + id +
             "/f.flac?tempauth=eyJ0eXAiOiJKV1QiLCJhbGciOiJub25lIn0\"";
    }
    return s + "}";
}

// A children page of n items whose ids start at first; extra elements that are skipped are mixed in.
std::string page(int first, int n, const std::string &next, const std::string &dup_id = "")
{
    std::string s = "{\"@odata.context\":\"https://graph.microsoft.com/v1.0/$metadata#users('me')/drive/root/"
                    "children\"";
    if (!next.empty())
        s += ",\"@odata.nextLink\":\"" + next + "\"";
    s += ",\"value\":[";
    for (int i = 0; i < n; i++) {
        if (i)
            s += ",";
        char id[40];
        snprintf(id, sizeof id, "01TORTURE%04dITEM", first + i);
        s += drive_item(id, first + i);
    }
    if (!dup_id.empty())
        s += "," + drive_item(dup_id, 3);
    s += ",42,{\"name\":\"no id here\"}]}";
    return s;
}

std::string g_page1, g_page2, g_page3, g_big_page;

void make_pages()
{
    const std::string base = graph("/me/drive/root:/Music/Rock:/children?$top=200");
    g_page1 = page(0, 12, base + "&$skiptoken=p2");
    g_page2 = page(12, 12, base + "&$skiptoken=p3", "01TORTURE0003ITEM");
    g_page3 = page(24, 7, "");
    g_big_page = page(100, 40, graph("/me/drive/root/children?$top=200&$skiptoken=next"));
}

const char k_settings_list[] = "{\"RuntimeType\":\"ONEDRIVE\",\"ClientId\":\" torture-client-id \","
                               "\"ClientSecret\":\"torture-client-secret\",\"refresh_token\":\"torture-refresh\","
                               "\"scope\":\"offline_access Files.Read.All User.Read\",\"Path\":\"/Music\","
                               "\"ID\":\"settings-id-1\"}";
const char k_settings_plain[] = "{\"ClientId\":\"torture-client-id\",\"ClientSecret\":\"torture-client-secret\","
                                "\"refresh_token\":\"torture-refresh\",\"ID\":\"settings-id-2\"}";
const char k_settings_b[] = "{\"RuntimeType\":\"ONEDRIVEB\",\"ClientId\":\"torture-client-id\","
                            "\"ClientSecret\":\"torture-client-secret\",\"RefreshToken\":\"torture-refresh\"}";

void program(const char *method, const std::string &url, int code, const std::string &body)
{
    if (trovik_fake_set(method, url.c_str(), code, body.c_str()) != ZOREL_OK) {
        fprintf(stderr, "torture: programming %s %s failed\n", method, url.c_str());
        exit(2);
    }
}

// Stores a live access token for the settings, as an earlier call would have left it.
void prime_cache(const char *settings, const char *access)
{
    trovik_cfg cfg;
    char msg[256];
    if (trovik_cfg_parse(settings, 1, &cfg, msg, sizeof msg) != ZOREL_OK) {
        fprintf(stderr, "torture: fixture settings rejected: %s\n", msg);
        exit(2);
    }
    trovik_token t = {};
    t.access = (char *)access;
    t.expires_in = 3600;
    trovik_cache_put(&cfg, trovik_scope_of(&cfg), &t, (int64_t)time(nullptr));
    trovik_cfg_free(&cfg);
}

// ---- a host transport for the renewal scenario ----------------------------------------------------------

// Answers the token endpoint with a renewed token and Graph with 401 for the stale token, the page for
// the renewed one. Its buffers are the host's: they are never failed.
char *host_copy(const std::string &s)
{
    char *p = (char *)torture_host_malloc(s.size() + 1);
    if (!p)
        abort();
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

int host_get(void *, const char *url, char **b, long *code, char **)
{
    torture_pause();
    const char *marker = strstr(url, AMBRELIX_BEARER_MARKER);
    const char *token = marker ? marker + AMBRELIX_BEARER_MARKER_LEN : "";
    std::string bare = marker ? std::string(url, (size_t)(marker - url)) : std::string(url);
    if (bare != graph("/me/drive/root/children?$top=200")) {
        *code = 404;
        *b = host_copy("{\"error\":{\"code\":\"itemNotFound\",\"message\":\"no such route\"}}");
    } else if (strcmp(token, "torture-access-renewed") == 0) {
        *code = 200;
        *b = host_copy(g_page3);
    } else {
        *code = 401;
        *b = host_copy("{\"error\":{\"code\":\"InvalidAuthenticationToken\",\"message\":\"Lifetime validation "
                       "failed, the token is expired.\"}}");
    }
    torture_resume();
    return 0;
}

int host_post(void *, const char *url, const char *, const char *, char **b, long *code, char **)
{
    torture_pause();
    if (strcmp(url, k_token) == 0) {
        *code = 200;
        *b = host_copy("{\"access_token\":\"torture-access-renewed\",\"refresh_token\":\"torture-refresh-2\","
                       "\"expires_in\":3599}");
    } else {
        *code = 404;
        *b = host_copy("not found");
    }
    torture_resume();
    return 0;
}

const ambrelix_io k_host_io = {nullptr, host_get, host_post, nullptr};

// ---- scenarios ----------------------------------------------------------------------------------------

void setup_list_three_pages()
{
    trovik_use_fake();
    const std::string base = graph("/me/drive/root:/Music/Rock:/children?$top=200");
    program("POST", k_token, 200, k_grant_answer);
    program("GET", base, 200, g_page1);
    program("GET", base + "&$skiptoken=p2", 200, g_page2);
    program("GET", base + "&$skiptoken=p3", 200, g_page3);
}

void body_list_three_pages(record &r)
{
    fill_sentinel();
    int rc = trovik_list(k_settings_list, "/Rock", g_out, k_cap);
    note(r, "trovik_list /Rock", rc, g_out);
}

void setup_list_item_id_cached()
{
    trovik_use_fake();
    prime_cache(k_settings_plain, "torture-access-cached");
    program("POST", k_token, 200, k_grant_answer);
    program("GET", graph("/me/drive/items/01ABCDEF!123/children?$top=200"), 200, g_page3);
}

void body_list_item_id_no_buffer(record &r)
{
    int rc = trovik_list(k_settings_plain, "01ABCDEF!123", nullptr, 0);
    note(r, "trovik_list 01ABCDEF!123 without buffer", rc, nullptr);
}

void setup_renewal()
{
    trovik_set_io(nullptr);
    prime_cache(k_settings_plain, "torture-access-stale");
}

void body_renewal(record &r)
{
    fill_sentinel();
    int rc = zorel_get()->list(&k_host_io, k_settings_plain, "", g_out, k_cap);
    note(r, "zorel list after a 401 on the cached token", rc, g_out);
}

const char k_item_answer[] = "{\"@odata.context\":\"https://graph.microsoft.com/v1.0/$metadata#items/$entity\","
                             "\"id\":\"01TORTURESONG\",\"name\":\"Song \\\"1\\\" \\u014d.flac\",\"size\":48213977,"
                             "\"lastModifiedDateTime\":\"2023-11-02T08:15:42.517Z\","
                             "\"file\":{\"mimeType\":\"audio/flac\"},"
                             "\"@microsoft.graph.downloadUrl\":\"https://public.am.files.1drv.com/y4mSong/"
                             "Song.flac?tempauth=eyJ0eXAiOiJKV1QiLCJhbGciOiJub25lIn0&x=1\"}";

void setup_stream_path()
{
    trovik_use_fake();
    program("POST", k_token, 200, k_grant_answer);
    program("GET", graph("/me/drive/root:/Music/Albums/Ky%C5%8Dto%20Live/Song%201.flac"), 200, k_item_answer);
}

void body_stream_path(record &r)
{
    fill_sentinel();
    int rc = trovik_stream_url(k_settings_list, "{\"name\":\"Song\",\"id\":\"/Albums/Ky\\u014dto Live/Song 1.flac\"}",
                               g_out, k_cap);
    note(r, "trovik_stream_url of a path entry", rc, g_out);
}

void setup_stream_id_cached()
{
    trovik_use_fake();
    prime_cache(k_settings_plain, "torture-access-cached");
    program("POST", k_token, 200, k_grant_answer);
    program("GET", graph("/me/drive/items/01TORTURESONG"), 200,
            "{\"id\":\"01TORTURESONG\",\"name\":\"Song.flac\",\"file\":{},"
            "\"@content.downloadUrl\":\"https://public.am.files.1drv.com/y4mSong/Song.flac\"}");
}

void body_stream_id_cached(record &r)
{
    fill_sentinel();
    int rc = zorel_get()->stream_url(trovik_io_fake(), k_settings_plain, "\"01TORTURESONG\"", g_out, k_cap);
    note(r, "zorel stream_url of an item id", rc, g_out);
}

void setup_validate()
{
    trovik_use_fake();
    program("POST", k_token, 200, k_grant_answer);
    program("GET", graph("/me/drive/root/children?$top=200"), 200,
            page(200, 5, graph("/me/drive/root/children?$top=200&$skiptoken=v2")));
    program("GET", graph("/me/drive/root/children?$top=200&$skiptoken=v2"), 200, page(205, 3, ""));
}

void body_validate_rotation(record &r)
{
    fill_sentinel();
    int rc = trovik_validate(k_settings_plain, g_out, k_cap);
    note(r, "trovik_validate with a rotated refresh token", rc, g_out);
}

void body_validate_new_id(record &r)
{
    fill_sentinel();
    int rc = trovik_validate(k_settings_b, g_out, k_cap);
    note(r, "trovik_validate of ONEDRIVEB settings without ID", rc, g_out);
}

void body_parse_items(record &r)
{
    fill_sentinel();
    int rc = trovik_parse_items(g_big_page.c_str(), "/Music", g_out, k_cap);
    note(r, "trovik_parse_items of a 40-item page", rc, g_out);
}

void body_parse_items_no_buffer(record &r)
{
    int rc = trovik_parse_items(g_big_page.c_str(), nullptr, nullptr, 0);
    note(r, "trovik_parse_items without buffer", rc, nullptr);
}

void setup_failures()
{
    trovik_use_fake();
    prime_cache(k_settings_plain, "torture-access-cached");
    program("POST", k_token, 200, k_grant_answer); // answers when the cached token cannot be copied
    program("GET", graph("/me/drive/root:/Gone:/children?$top=200"), 404,
            "{\"error\":{\"code\":\"itemNotFound\",\"message\":\"The resource could not be found.\"}}");
    program("GET", graph("/me/drive/root:/Albums"), 200,
            "{\"id\":\"01ALBUMS\",\"name\":\"Albums\",\"folder\":{\"childCount\":3}}");
    trovik_fake_fail("GET", graph("/me/drive/items/01DOWN/children?$top=200").c_str(), "connection reset by peer");
}

void body_list_404(record &r)
{
    fill_sentinel();
    int rc = trovik_list(k_settings_plain, "/Gone", g_out, k_cap);
    note(r, "trovik_list of a missing folder", rc, g_out);
}

void body_stream_folder(record &r)
{
    fill_sentinel();
    int rc = trovik_stream_url(k_settings_plain, "{\"path\":\"/Albums\"}", g_out, k_cap);
    note(r, "trovik_stream_url of a folder", rc, g_out);
}

void body_transport_failure(record &r)
{
    fill_sentinel();
    int rc = trovik_list(k_settings_plain, "01DOWN", g_out, k_cap);
    note(r, "trovik_list through a failing route", rc, g_out);
}

void setup_invalid_grant()
{
    trovik_use_fake();
    program("POST", k_token, 400,
            "{\"error\":\"invalid_grant\",\"error_description\":\"AADSTS70000: The provided grant has expired "
            "due to it being revoked.\\r\\nTrace ID: 1\",\"error_codes\":[70000]}");
}

void body_invalid_grant(record &r)
{
    fill_sentinel();
    int rc = trovik_validate(k_settings_plain, g_out, k_cap);
    note(r, "trovik_validate with a revoked refresh token", rc, g_out);
}

void setup_bad_inputs()
{
    trovik_use_fake();
    program("POST", k_token, 200, k_grant_answer);
}

void body_bad_inputs(record &r)
{
    fill_sentinel();
    note(r, "trovik_list with settings that are not JSON", trovik_list("{\"ClientId\":", "", g_out, k_cap), g_out);
    fill_sentinel();
    note(r, "trovik_stream_url without an entry id",
         trovik_stream_url(k_settings_plain, "[1,2]", g_out, k_cap), g_out);
    fill_sentinel();
    note(r, "trovik_list of a bad folder id", trovik_list(k_settings_plain, "a/../b", g_out, k_cap), g_out);
    fill_sentinel();
    note(r, "trovik_download", trovik_download(k_settings_plain, "{}", g_out, k_cap), g_out);
    fill_sentinel();
    note(r, "trovik_download into a short buffer", trovik_download(nullptr, nullptr, g_out, 20), g_out);
    note(r, "trovik_download without buffer", trovik_download(nullptr, nullptr, nullptr, 0), nullptr);
    fill_sentinel();
    note(r, "zorel list without transport", zorel_get()->list(nullptr, k_settings_plain, "", g_out, k_cap), g_out);
}

// The slots and the small utility exports.
void body_slots(record &r)
{
    const char *t = trovik_drive_base(k_settings_list);
    note(r, "trovik_drive_base of full settings", 0, nullptr, t ? t : "(null)");
    t = trovik_drive_base("{}");
    note(r, "trovik_drive_base of {}", 0, nullptr, t ? t : "(null)");
    t = trovik_drive_base("{\"RuntimeType\":\"GDRIVE\",\"ClientId\":\"x\"}");
    note(r, "trovik_drive_base of another runtime type", 0, nullptr, t ? t : "(null)");
    t = trovik_redact("https://user:pass@graph.example/p?access_token=torture-access&x=1&Token=abc#frag");
    note(r, "trovik_redact", 0, nullptr, t);
    t = trovik_redact(nullptr);
    note(r, "trovik_redact of NULL", 0, nullptr, t);
}

// The exports that allocate nothing: their results never change.
void body_identity(record &r)
{
    char text[256];
    snprintf(text, sizeof text, "%s %s %d %p %s %u", trovik_version(), trovik_runtime_type(), (int)trovik_caps(),
             (const void *)zorel_get(), zorel_get()->runtime_type, (unsigned)zorel_get()->caps);
    note(r, "identity", 0, nullptr, text);
    ambrelix_io half = {nullptr, host_get, nullptr, nullptr};
    note(r, "trovik_set_io of a record without POST", trovik_set_io(&half), nullptr);
    note(r, "trovik_set_io of a host record", trovik_set_io(&k_host_io), nullptr);
    note(r, "trovik_set_io(NULL)", trovik_set_io(nullptr), nullptr);
    note(r, "trovik_use_curl", trovik_use_curl(), nullptr);
    note(r, "trovik_use_fake", trovik_use_fake(), nullptr);
    trovik_forget_tokens();
    note(r, "trovik_forget_tokens", 0, nullptr);
}

// The scripted transport's programming calls, requests and inspection.
constexpr int k_routes = 40;

// Texts the scenario passes, made before any allocation is failed.
std::vector<std::string> g_route_url, g_route_body;
std::string g_marked_url, g_unknown_url;

void make_routes()
{
    for (int i = 0; i < k_routes; i++) {
        char u[96];
        snprintf(u, sizeof u, "https://graph.microsoft.com/v1.0/me/drive/items/01ROUTE%02d/children?$top=200", i);
        g_route_url.push_back(u);
        g_route_body.push_back("{\"value\":[],\"route\":" + std::to_string(i) + "}");
    }
    g_marked_url = g_route_url[5] + AMBRELIX_BEARER_MARKER "torture-access";
    g_unknown_url = graph("/nowhere");
}

const std::string &route_url(int i)
{
    return g_route_url[(size_t)i];
}

struct request_seen {
    int rc;
    long code;
    std::string body, err;
    bool has_err;
};

request_seen fake_request(const char *method, const char *url, const char *post_body)
{
    const ambrelix_io *io = trovik_io_fake();
    char *b = nullptr, *e = nullptr;
    long code = 0;
    int rc = strcmp(method, "GET") == 0 ? io->http_get(io->ctx, url, &b, &code, &e)
                                        : io->http_post(io->ctx, url, post_body, "text/plain", &b, &code, &e);
    torture_pause();
    request_seen s{rc, code, b ? b : "(null)", e ? e : "(null)", e != nullptr};
    torture_resume();
    io->free_buf(io->ctx, b);
    io->free_buf(io->ctx, e);
    return s;
}

std::string describe(const request_seen &s)
{
    torture_pause();
    std::string d = std::to_string(s.rc) + " " + std::to_string(s.code) + " body=" + s.body + " err=" + s.err;
    torture_resume();
    return d;
}

void body_fake(record &r)
{
    for (int i = 0; i < k_routes; i++)
        note(r, "set", trovik_fake_set("GET", route_url(i).c_str(), 200 + (i % 3), g_route_body[(size_t)i].c_str()),
             nullptr, route_url(i).c_str());
    note(r, "fail", trovik_fake_fail("POST", k_token, "connection reset by peer"), nullptr, k_token);
    note(r, "set", trovik_fake_set("GET", route_url(0).c_str(), 203, "{\"again\":true}"), nullptr,
         route_url(0).c_str());
    note(r, "fail", trovik_fake_fail("GET", route_url(1).c_str(), nullptr), nullptr, route_url(1).c_str());
    note(r, "refused", trovik_fake_set("get", route_url(2).c_str(), 200, ""), nullptr, route_url(2).c_str());

    request_seen g = fake_request("GET", g_marked_url.c_str(), nullptr);
    note(r, "request GET 5", g.rc, nullptr, describe(g).c_str());
    request_seen p = fake_request("POST", k_token, "grant_type=refresh_token&refresh_token=x");
    note(r, "request POST token", p.rc, nullptr, describe(p).c_str());
    request_seen u = fake_request("GET", g_unknown_url.c_str(), nullptr);
    note(r, "request GET unknown", u.rc, nullptr, describe(u).c_str());

    note(r, "calls GET 5", trovik_fake_calls("GET", route_url(5).c_str()), nullptr);
    note(r, "calls all", trovik_fake_calls(nullptr, nullptr), nullptr);
    note(r, "last body", 0, nullptr, trovik_fake_last_body(k_token));
    note(r, "last url", 0, nullptr, trovik_fake_last_url());

    // What the routes answer now, asked without failures.
    torture_disarm();
    for (int i = 0; i < k_routes; i++)
        note(r, "final", 0, nullptr, describe(fake_request("GET", route_url(i).c_str(), nullptr)).c_str());
    note(r, "final", 0, nullptr, describe(fake_request("POST", k_token, "")).c_str());
}

// ---- documented outcomes of exhausted memory ---------------------------------------------------------

enum match_kind { exact, transport_line };

struct documented {
    int rc;
    const char *message;
    match_kind kind;
    const char *why;
};

// Failures that an operation may end with when one allocation fails. Each is the status and message
// that the library gives for exhausted memory at that step, or a parse failure that follows when
// yyjson could not allocate its document, or the "required" message of a value whose copy failed.
const documented k_documented[] = {
    {ZOREL_E_PROTOCOL, "out of memory", exact,
     "exhausted memory in the grant, the session, the Graph requests, the item model or the answer"},
    {ZOREL_E_CONFIG, "out of memory", exact, "exhausted memory in the settings parser"},
    {ZOREL_E_BUFFER, "out of memory", exact, "exhausted memory in the listing's parent text or virtual paths"},
    {ZOREL_E_NETWORK, "out of memory", exact, "the copy of an HTTP answer body could not be made"},
    {ZOREL_E_NETWORK, ": out of memory", transport_line,
     "the scripted transport could not copy its answer (the transport line of the request)"},
    {ZOREL_E_CONFIG, "settings are not a JSON object", exact, "yyjson could not allocate the settings document"},
    {ZOREL_E_CONFIG, "ClientId is required", exact, "the ClientId copy failed: the value counts as absent"},
    {ZOREL_E_CONFIG, "ClientSecret is required", exact, "the ClientSecret copy failed: the value counts as absent"},
    {ZOREL_E_CONFIG, "a refresh token (refresh_token or RefreshToken) is required", exact,
     "the refresh token copy failed: the value counts as absent"},
    {ZOREL_E_PROTOCOL, "the token answer is not a JSON object", exact,
     "yyjson could not allocate the token answer document"},
    {ZOREL_E_PROTOCOL, "the children answer is not a JSON object", exact,
     "yyjson could not allocate the children page document"},
    {ZOREL_E_PROTOCOL, "the item answer is not a JSON object", exact,
     "yyjson could not allocate the single-item document"},
    {ZOREL_E_NOTSUPPORTED, "the item carries no download URL", exact,
     "the second parse of the item answer, or the copy of its download URL, could not allocate"},
    {ZOREL_E_NOTFOUND, "entry has no OneDrive id (\"id\", \"path\" or \"backend_id\")", exact,
     "yyjson could not allocate the entry document, or the entry id copy failed"},
};

// Extra outcomes that only some scenarios can reach.
const documented k_no_buffer_slot = {ZOREL_E_BUFFER, "output buffer too small", exact,
                                     "no buffer was given and the result slot copy failed, so the flat export "
                                     "cannot hand the answer over"};
const documented k_grant_not_json = {
    ZOREL_E_AUTH,
    "token: https://login.microsoftonline.com/common/oauth2/v2.0/token answered HTTP 400: {\"error\":\"invalid_grant\","
    "\"error_description\":\"AADSTS70000: The provided grant has expired due to it being revoked.\\r\\nTrace ID: 1\","
    "\"error_codes\":[70000]}",
    exact, "yyjson could not allocate the OAuth2 error answer, which is then quoted as an unreadable answer"};

bool matches(const documented &d, int rc, const std::string &m)
{
    if (d.rc != rc)
        return false;
    if (d.kind == exact)
        return m == d.message;
    size_t tail = strlen(d.message);
    return (m.rfind("GET ", 0) == 0 || m.rfind("POST ", 0) == 0) && m.size() > tail &&
           m.compare(m.size() - tail, tail, d.message) == 0;
}

std::string envelope_of(const std::string &m)
{
    trovik_buf b = {};
    trovik_buf_adds(&b, "{\"error\":");
    trovik_buf_json_str(&b, m.c_str());
    trovik_buf_adds(&b, "}");
    std::string s = b.p ? b.p : "";
    trovik_buf_free(&b);
    return s;
}

// The message of a failed step: its error slot, or, when that copy failed, the envelope's text.
std::string message_of(const step &s)
{
    if (!s.error.empty())
        return s.error;
    for (const std::string &m : {s.out}) {
        if (m.rfind("{\"error\":\"", 0) != 0)
            continue;
        yyjson_doc *doc = yyjson_read(m.c_str(), m.size(), 0);
        yyjson_val *e = yyjson_obj_get(yyjson_doc_get_root(doc), "error");
        std::string text = yyjson_is_str(e) ? yyjson_get_str(e) : "";
        yyjson_doc_free(doc);
        return text;
    }
    return "";
}

// A validation answer's fresh GUID is replaced by a fixed text so that two runs compare.
std::string without_guid(const std::string &s)
{
    size_t at = s.find("\"ID\":\"");
    if (at == std::string::npos || s.size() < at + 6 + 36)
        return s;
    std::string g = s.substr(at + 6, 36);
    for (size_t i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? g[i] != '-' : !strchr("0123456789abcdef", g[i]))
            return s;
    }
    if (g[14] != '4' || !strchr("89ab", g[19]))
        return s;
    return s.substr(0, at + 6) + "<guid>" + s.substr(at + 6 + 36);
}

// m is rm with a run of non-blank bytes removed: a quoted URL that the redaction cut short.
bool url_cut_short(const std::string &rm, const std::string &m)
{
    if (m.size() >= rm.size())
        return false;
    size_t p = 0;
    while (p < m.size() && m[p] == rm[p])
        p++;
    size_t q = 0;
    while (q < m.size() - p && m[m.size() - 1 - q] == rm[rm.size() - 1 - q])
        q++;
    if (p + q != m.size())
        return false;
    std::string cut = rm.substr(p, rm.size() - q - p);
    return cut.find(' ') == std::string::npos;
}

bool transport_text_lost(const std::string &rm, const std::string &m)
{
    static const std::string tail = ": transport failure";
    if (m.size() < tail.size() || m.compare(m.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    size_t head = m.size() - tail.size();
    return rm.size() > head && rm.compare(0, head, m, 0, head) == 0 && rm.compare(head, 2, ": ") == 0;
}

struct verdict {
    bool ok = true;
    std::string kind; // which outcome it was
    std::string why;  // what was wrong
};

// An operation's step: the reference outcome again, or a documented failure delivered by the rules of
// the exported frame (the envelope in the buffer or the buffer untouched, the message in the error slot
// or, when that copy failed, an empty slot).
verdict judge_op(const step &ref, const step &got, const std::vector<documented> &extra)
{
    verdict v;
    std::string ref_out = without_guid(ref.out), got_out = without_guid(got.out);
    std::string ref_res = without_guid(ref.result), got_res = without_guid(got.result);
    if (got.rc == ref.rc && got_out == ref_out) {
        // Without a buffer the result slot is the delivery: it may not go missing on a success.
        bool delivered = !(got.rc == ZOREL_OK && got.out == "(no buffer)" && got.result.empty() && !ref.result.empty());
        bool res_ok = got_res == ref_res || (got.result.empty() && delivered);
        bool err_ok = got.error == ref.error || got.error.empty();
        if (res_ok && err_ok) {
            v.kind = got_res == ref_res && got.error == ref.error ? "the normal result"
                                                                 : "the normal result; a slot copy failed and the "
                                                                   "slot reads as \"\"";
            return v;
        }
    }
    if (got.rc == ZOREL_OK) {
        v.ok = false;
        v.why = "a success that differs from the reference";
        return v;
    }
    std::string m = message_of(got);
    const documented *d = nullptr;
    if (ref.rc != ZOREL_OK && got.rc == ref.rc) {
        std::string rm = message_of(ref);
        if (m == rm)
            v.kind = "the reference failure";
        else if (url_cut_short(rm, m))
            v.kind = "the reference failure with its quoted URL cut short (the redaction could not grow its "
                     "buffer and keeps the safe prefix it built)";
        else if (got.rc == ZOREL_E_NETWORK && transport_text_lost(rm, m))
            v.kind = "the reference transport line with \"transport failure\" (the scripted transport could not "
                     "copy its failure text)";
    }
    for (const documented &c : k_documented)
        if (v.kind.empty() && matches(c, got.rc, m))
            d = &c;
    for (const documented &c : extra)
        if (v.kind.empty() && !d && matches(c, got.rc, m))
            d = &c;
    if (d)
        v.kind = std::string(d->message) + " (" + d->why + ")";
    if (v.kind.empty()) {
        v.ok = false;
        v.why = "a failure that is not a documented outcome of exhausted memory";
        return v;
    }
    bool no_buffer = got.out == "(no buffer)";
    bool short_buffer = got.label.find("short buffer") != std::string::npos;
    bool out_ok = no_buffer || got.out == envelope_of(m) || got.out == k_sentinel ||
                  (short_buffer && (got.out.empty() || got.out == ref.out));
    if (!out_ok) {
        v.ok = false;
        v.why = "the caller buffer holds neither the error envelope nor what the caller put there";
    } else if (!got.result.empty()) {
        v.ok = false;
        v.why = "a failure whose result slot is not empty";
    } else if (!got.error.empty() && got.error != m) {
        v.ok = false;
        v.why = "the error slot holds another message";
    }
    return v;
}

// Steps that return a text: the reference text, or the documented failure of each export.
verdict judge_slots(const step &ref, const step &got)
{
    verdict v;
    if (got.label.rfind("trovik_redact", 0) == 0 && got.text == ref.text) { // touches no result slot
        v.kind = "the normal result";
        return v;
    }
    if (got.text == ref.text && (got.result == ref.result || got.result.empty()) &&
        (got.error == ref.error || got.error.empty())) {
        v.kind = got.result == ref.result && got.error == ref.error ? "the normal result"
                                                                    : "the normal result; a slot copy failed";
        return v;
    }
    if (got.label == "trovik_redact" && got.text.empty()) {
        v.kind = "\"\" from trovik_redact (its copy could not be allocated)";
        return v;
    }
    if (got.label == "trovik_redact" && got.text.size() < ref.text.size() && ref.text.rfind(got.text, 0) == 0) {
        v.kind = "a prefix of the redacted text (the redaction could not grow its buffer)";
        return v;
    }
    if (got.label.rfind("trovik_drive_base", 0) == 0 && got.text == "(null)" && got.result.empty()) {
        if (got.error == "settings are not a JSON object") {
            v.kind = "NULL with \"settings are not a JSON object\" (yyjson could not allocate)";
            return v;
        }
        if (got.error == "out of memory") {
            v.kind = "NULL with \"out of memory\" (the service root copy failed)";
            return v;
        }
        if (got.error.empty() && ref.text == "(null)") {
            v.kind = "NULL as in the reference; the error slot copy failed";
            return v;
        }
    }
    v.ok = false;
    v.why = "a text that differs from the reference";
    return v;
}

// The scripted transport: programming calls give ZOREL_OK or ZOREL_E_BUFFER; what the routes answer
// afterwards follows from which calls succeeded.
verdict judge_fake(const record &ref, const record &got)
{
    verdict v;
    if (got.steps.size() != ref.steps.size()) {
        v.ok = false;
        v.why = "a different number of steps";
        return v;
    }
    // The last programming result per route, and the answers as the reference saw them.
    auto last_rc = [&](const std::string &url, const char *label_kind) {
        int rc = -100;
        for (const step &s : got.steps)
            if ((s.label == "set" || s.label == "fail") && s.text == url &&
                (label_kind == nullptr || s.label == label_kind))
                rc = s.rc;
        return rc;
    };
    int failed_calls = 0;
    for (size_t i = 0; i < got.steps.size(); i++) {
        const step &g = got.steps[i], &r = ref.steps[i];
        if (g.label == "set" || g.label == "fail" || g.label == "refused") {
            if (g.rc != r.rc) {
                if (g.rc != ZOREL_E_BUFFER || r.rc != ZOREL_OK) {
                    v.ok = false;
                    v.why = "programming call " + std::to_string(i) + " gave " + std::to_string(g.rc);
                    return v;
                }
                failed_calls++;
            }
        }
    }
    // A failed answer copy: -1 with "out of memory" (the status may already be set).
    auto oom_text = [](const std::string &t) {
        static const std::string tail = " body=(null) err=out of memory";
        return t.rfind("-1 ", 0) == 0 && t.size() > tail.size() &&
               t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
    };
    const std::string missing = "0 404 body=The requested resource could not be found. err=(null)";
    size_t final_i = 0;
    for (size_t i = 0; i < got.steps.size(); i++) {
        const step &g = got.steps[i], &r = ref.steps[i];
        if (g.label.rfind("request", 0) == 0) {
            // A failed answer copy is reported as a transport failure; a failed error copy leaves none.
            bool programmed = true;
            if (g.label == "request GET 5")
                programmed = last_rc(route_url(5), nullptr) == ZOREL_OK;
            if (g.label == "request POST token")
                programmed = last_rc(k_token, nullptr) == ZOREL_OK;
            bool ok = g.text == r.text || oom_text(g.text) || (!programmed && g.text == missing) ||
                      (g.label == "request POST token" && g.text == "-1 0 body=(null) err=(null)");
            if (!ok) {
                v.ok = false;
                v.why = g.label + " answered " + g.text;
                return v;
            }
        } else if (g.label == "calls GET 5" || g.label == "calls all") {
            bool ok = g.rc == r.rc || (g.label == "calls GET 5" && last_rc(route_url(5), nullptr) != ZOREL_OK &&
                                       g.rc == 0);
            if (!ok) {
                v.ok = false;
                v.why = g.label + " gave " + std::to_string(g.rc);
                return v;
            }
        } else if (g.label == "last body" || g.label == "last url") {
            if (g.text != r.text && !g.text.empty()) {
                v.ok = false;
                v.why = g.label + " gave " + g.text;
                return v;
            }
        } else if (g.label == "final") {
            std::string url = final_i < (size_t)k_routes ? route_url((int)final_i) : std::string(k_token);
            final_i++;
            int rc = last_rc(url, nullptr);
            bool ok = g.text == r.text || (rc != ZOREL_OK && (oom_text(g.text) || g.text == missing));
            if (!ok) {
                v.ok = false;
                v.why = "route " + url + " answers " + g.text;
                return v;
            }
        }
    }
    v.kind = failed_calls ? "ZOREL_E_BUFFER from a programming call; the routes answer as programmed by the "
                            "calls that succeeded"
                          : "the normal result (inspection texts may read \"\" where their copy failed)";
    return v;
}

// ---- the scenario table and the driver ------------------------------------------------------------------

enum judge_kind { op, op_no_buffer, op_grant, slots, fake };

struct scenario {
    const char *name;
    void (*setup)();
    void (*body)(record &);
    judge_kind judge;
};

void no_setup()
{
    trovik_use_fake();
}

const scenario k_scenarios[] = {
    {"list_three_pages_grant", setup_list_three_pages, body_list_three_pages, op},
    {"list_item_id_cached_no_buffer", setup_list_item_id_cached, body_list_item_id_no_buffer, op_no_buffer},
    {"renewal_401", setup_renewal, body_renewal, op},
    {"stream_path_grant", setup_stream_path, body_stream_path, op},
    {"stream_id_cached", setup_stream_id_cached, body_stream_id_cached, op},
    {"validate_rotation", setup_validate, body_validate_rotation, op},
    {"validate_new_id", setup_validate, body_validate_new_id, op},
    {"parse_items", no_setup, body_parse_items, op},
    {"parse_items_no_buffer", no_setup, body_parse_items_no_buffer, op},
    {"list_404", setup_failures, body_list_404, op},
    {"stream_folder", setup_failures, body_stream_folder, op},
    {"transport_failure", setup_failures, body_transport_failure, op},
    {"invalid_grant", setup_invalid_grant, body_invalid_grant, op_grant},
    {"bad_inputs", setup_bad_inputs, body_bad_inputs, op_no_buffer},
    {"slots", no_setup, body_slots, slots},
    {"identity", no_setup, body_identity, op},
    {"fake_programming", no_setup, body_fake, fake},
};

// Releases everything that legitimately outlives a call, so that what is left is a leak.
void reset_state()
{
    trovik_forget_tokens();
    trovik_fake_reset();
    trovik_set_io(nullptr);
    trovik_publish(ZOREL_OK, "", "");
    trovik_redact(nullptr);
    trovik_cfg none = {};
    trovik_cached_refresh(&none, "");
    trovik_fake_last_url();
}

verdict judge(const scenario &sc, const record &ref, const record &got)
{
    if (sc.judge == fake)
        return judge_fake(ref, got);
    verdict all;
    if (got.steps.size() != ref.steps.size()) {
        all.ok = false;
        all.why = "a different number of steps";
        return all;
    }
    std::vector<documented> extra;
    if (sc.judge == op_no_buffer)
        extra.push_back(k_no_buffer_slot);
    if (sc.judge == op_grant)
        extra.push_back(k_grant_not_json);
    for (size_t i = 0; i < got.steps.size(); i++) {
        verdict v = sc.judge == slots ? judge_slots(ref.steps[i], got.steps[i])
                                      : judge_op(ref.steps[i], got.steps[i], extra);
        if (!v.ok) {
            v.why = got.steps[i].label + ": " + v.why;
            return v;
        }
        if (v.kind != "the normal result")
            all.kind = got.steps[i].label + ": " + v.kind;
    }
    if (all.kind.empty())
        all.kind = "the normal result";
    return all;
}

std::string shorten(const std::string &s)
{
    return s.size() <= 400 ? s : s.substr(0, 300) + " [...] " + s.substr(s.size() - 80);
}

void print_record(const char *title, const record &r)
{
    fprintf(stderr, "  %s:\n", title);
    for (const step &s : r.steps)
        fprintf(stderr, "    [%s] rc=%d\n      out=%s\n      result=%s\n      error=%s\n      text=%s\n",
                s.label.c_str(), s.rc, shorten(s.out).c_str(), shorten(s.result).c_str(), shorten(s.error).c_str(),
                shorten(s.text).c_str());
}

// Runs one scenario at fail_at (0: no failure); false on a leak.
bool run_once(const scenario &sc, unsigned long fail_at, record &rec, unsigned long &count, bool &failed)
{
    reset_state();
    sc.setup();
    rec = record{};
    rec.steps.reserve(64);
    torture_arm(fail_at);
    sc.body(rec);
    torture_disarm();
    count = torture_count();
    failed = torture_failed() != 0;
    reset_state();
    size_t live = torture_live();
    if (live) {
        fprintf(stderr, "torture %s: %zu blocks leaked with allocation %lu failed\n", sc.name, live, fail_at);
        torture_forget_live();
        return false;
    }
#ifdef TORTURE_LSAN
    if (__lsan_do_recoverable_leak_check()) {
        fprintf(stderr, "torture %s: LeakSanitizer found leaks with allocation %lu failed\n", sc.name, fail_at);
        return false;
    }
#endif
    return true;
}

int run_scenario(const scenario &sc)
{
    record ref;
    unsigned long points = 0;
    bool failed = false;
    if (!run_once(sc, 0, ref, points, failed))
        return 1;
    int faults = 0;
    std::vector<std::pair<std::string, int>> kinds;
    unsigned long n = 1;
    for (;; n++) {
        record got;
        unsigned long count = 0;
        if (!run_once(sc, n, got, count, failed)) {
            faults++;
        }
        if (!failed)
            break;
        verdict v = judge(sc, ref, got);
        if (!v.ok) {
            if (faults < 5) {
                fprintf(stderr, "torture %s: allocation %lu failed: %s\n", sc.name, n, v.why.c_str());
                print_record("reference", ref);
                print_record("with the failure", got);
            }
            faults++;
            continue;
        }
        bool seen = false;
        for (auto &k : kinds)
            if (k.first == v.kind) {
                k.second++;
                seen = true;
            }
        if (!seen)
            kinds.emplace_back(v.kind, 1);
    }
    printf("torture %s: %lu injection points (%lu runs with one allocation failed), %d faults\n", sc.name, points,
           n - 1, faults);
    for (auto &k : kinds)
        printf("  %5d x %s\n", k.second, k.first.c_str());
    fflush(stdout);
    return faults ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s SCENARIO | --list | --all\n", argv[0]);
        return 2;
    }
    make_pages();
    make_routes();
    // The per-thread slots register their release at first use; that happens here, before any
    // allocation is failed.
    for (const scenario &sc : k_scenarios) {
        record warm;
        reset_state();
        sc.setup();
        sc.body(warm);
    }
    reset_state();
    int rc = 0;
    bool found = false;
    for (const scenario &sc : k_scenarios) {
        if (strcmp(argv[1], "--list") == 0) {
            printf("%s\n", sc.name);
            found = true;
        } else if (strcmp(argv[1], "--all") == 0 || strcmp(argv[1], sc.name) == 0) {
            rc |= run_scenario(sc);
            found = true;
        }
    }
    if (!found) {
        fprintf(stderr, "no scenario %s\n", argv[1]);
        return 2;
    }
    return rc;
}
