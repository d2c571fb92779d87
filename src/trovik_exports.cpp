// trovik_exports - the exported frame: transport selection, per-thread result slots, the flat exports
// and the small utility exports.

#include <string.h>

#include "trovik_internal.h"

// ---- per-thread result slots --------------------------------------------------------------------------

static thread_local trovik_tls_text t_result;
static thread_local trovik_tls_text t_error;
// Holds the strings returned by trovik_drive_base and trovik_redact, apart from the result slot,
// so publishing a result does not disturb them.
static thread_local trovik_tls_text t_scratch;

// Both slots are replaced on each call, so no text of an earlier operation remains. An error text
// passed along with ZOREL_OK is dropped.
void trovik_publish(int rc, const char *err, const char *json)
{
    t_error.adopt(trovik_strdup(rc != ZOREL_OK && err ? err : ""));
    t_result.adopt(trovik_strdup(json ? json : ""));
}

void trovik_publish_buf(int rc, const char *err, trovik_buf *json)
{
    // A buffer that was never written has no block to hand over, so an empty result is published
    // instead.
    if (!json->p) {
        trovik_publish(rc, err, "");
        return;
    }
    t_error.adopt(trovik_strdup(rc != ZOREL_OK && err ? err : ""));
    // The slot takes the block itself instead of a copy, given back what the growth left unused.
    char *text = json->p;
    // Shrinks only when more than 4096 bytes are spare: cap 16384 with n 9000 is cut to 9001, the
    // extra byte being the terminator. If realloc fails, the old block is still valid and is used
    // as it is.
    if (json->cap - json->n > 4096)
        if (char *fit = (char *)realloc(text, json->n + 1))
            text = fit;
    *json = trovik_buf{};
    // The caller's buffer was emptied just before, so releasing it later cannot free the block the
    // slot now owns.
    t_result.adopt(text);
}

extern "C" ZOREL_API const char *trovik_result_json(void)
{
    return t_result.get();
}

extern "C" ZOREL_API const char *trovik_last_error(void)
{
    return t_error.get();
}

// ---- transport selection ------------------------------------------------------------------------------

static const ambrelix_io *g_io;
// Holds a copy of the caller's record, which therefore need not outlive trovik_set_io. The
// functions behind its pointers must.
static ambrelix_io g_user_io;
// Guards g_io and g_user_io together, since g_io may point at the record being overwritten.
static trovik_lock_t g_io_lock = TROVIK_LOCK_INIT;

// Copies the transport to use now into *copy; false when there is none. Each operation works on its own
// copy, so a concurrent trovik_set_io never changes a record under a running operation.
static bool io_snapshot(ambrelix_io *copy)
{
    trovik_lock_guard hold(&g_io_lock);
    // A null g_io means the default, so resetting the selection is enough to return to curl.
    const ambrelix_io *sel = g_io ? g_io : trovik_io_curl();
    if (sel)
        *copy = *sel;
    return sel != nullptr;
}

extern "C" ZOREL_API int trovik_set_io(const ambrelix_io *io)
{
    // Null is allowed and restores the default. A record lacking either function is refused before
    // the current selection is touched.
    if (io && (!io->http_get || !io->http_post))
        return ZOREL_E_CONFIG;
    trovik_lock_guard hold(&g_io_lock);
    if (io) {
        g_user_io = *io;
        g_io = &g_user_io;
    } else {
        g_io = nullptr;
    }
    return ZOREL_OK;
}

extern "C" ZOREL_API int trovik_use_curl(void)
{
    // Tested first, so a failed call leaves the previous transport selected.
    if (!trovik_io_curl())
        return ZOREL_E_NOTSUPPORTED;
    trovik_lock_guard hold(&g_io_lock);
    g_io = nullptr;
    return ZOREL_OK;
}

extern "C" ZOREL_API int trovik_use_fake(void)
{
    trovik_lock_guard hold(&g_io_lock);
    g_io = trovik_io_fake();
    return ZOREL_OK;
}

// ---- flat exports -------------------------------------------------------------------------------------

typedef int (*flat_fn)(const ambrelix_io *io, const char *settings, const char *arg, char *out, int32_t cap);

// Drops the unused argument so that h_validate fits the flat_fn signature.
static int f_validate(const ambrelix_io *io, const char *settings, const char *, char *out, int32_t cap)
{
    return h_validate(io, settings, out, cap);
}

static int flat(flat_fn fn, const char *settings, const char *arg, char *out, int32_t cap)
{
    ambrelix_io copy;
    // Without a transport the handler still runs and receives a null io, leaving the error to it.
    const ambrelix_io *io = io_snapshot(&copy) ? &copy : nullptr;
    if (out && cap > 0)
        return fn(io, settings, arg, out, cap);
    // With no usable output buffer the handler is run with capacity 0, and the caller fetches the
    // text through trovik_result_json.
    int rc = fn(io, settings, arg, nullptr, 0);
    // A full result slot shows that only the missing buffer caused the code, so it becomes
    // success. With an empty slot it stays a failure; trovik_do_list, for one, also returns this
    // code when memory runs out.
    if (rc == ZOREL_E_BUFFER && *t_result.get()) {
        t_error.adopt(trovik_strdup(""));
        return ZOREL_OK;
    }
    return rc;
}

extern "C" ZOREL_API int trovik_validate(const char *settings_json, char *out_json, int32_t cap)
{
    return flat(f_validate, settings_json, nullptr, out_json, cap);
}

extern "C" ZOREL_API int trovik_list(const char *settings_json, const char *folder_id, char *out_json, int32_t cap)
{
    return flat(h_list, settings_json, folder_id, out_json, cap);
}

extern "C" ZOREL_API int trovik_stream_url(const char *settings_json, const char *entry_json, char *out_json,
                                           int32_t cap)
{
    return flat(h_stream_url, settings_json, entry_json, out_json, cap);
}

extern "C" ZOREL_API int trovik_download(const char *settings_json, const char *config_json, char *out_json,
                                         int32_t cap)
{
    return flat(h_download, settings_json, config_json, out_json, cap);
}

// ---- identity -----------------------------------------------------------------------------------------

extern "C" ZOREL_API const char *trovik_version(void)
{
    return "1.0.0";
}

extern "C" ZOREL_API const char *trovik_runtime_type(void)
{
    return "ONEDRIVE";
}

extern "C" ZOREL_API int32_t trovik_caps(void)
{
    return (int32_t)zorel_get()->caps;
}

// ---- utility exports ----------------------------------------------------------------------------------

extern "C" ZOREL_API const char *trovik_drive_base(const char *settings_json)
{
    char msg[512] = "";
    trovik_cfg cfg;
    int rc = trovik_cfg_parse(settings_json, 0, &cfg, msg, sizeof msg);
    // The base address does not depend on the settings, so a missing required one is tolerated.
    // This is recognised by the word "required" in the message, so rewording the parser's text
    // would change the outcome here.
    if (rc != ZOREL_OK && !(rc == ZOREL_E_CONFIG && strstr(msg, "required"))) {
        trovik_publish(rc, msg, "");
        return nullptr;
    }
    const char *base = trovik_graph_base();
    char *copy = trovik_strdup(base ? base : "");
    trovik_cfg_free(&cfg);
    if (!copy) { // t_scratch keeps its text, as on every other failure
        trovik_publish(ZOREL_E_PROTOCOL, "out of memory", "");
        return nullptr;
    }
    t_scratch.adopt(copy);
    // The result slot receives its own copy, so the returned pointer and trovik_result_json do not
    // share memory.
    trovik_publish(ZOREL_OK, "", t_scratch.p);
    return t_scratch.p;
}

extern "C" ZOREL_API const char *trovik_redact(const char *url)
{
    // Leaves room for the redacted text to outgrow the input: a URL of 100 characters gets 216
    // bytes. Null needs just the terminator.
    size_t size = url ? 2 * strlen(url) + 16 : 1;
    char *text = (char *)malloc(size);
    if (!text)
        return "";
    trovik_redact_into(url, text, size);
    // The slot owns the block from here, so the caller must not free the returned pointer.
    t_scratch.adopt(text);
    return text;
}

extern "C" ZOREL_API void trovik_forget_tokens(void)
{
    trovik_cache_clear();
}
