// trovik_handler - the operation runner, the four handler operations and the handler table.

#include <stdio.h>
#include <string.h>

#include "trovik_internal.h"

typedef int (*sess_op)(trovik_sess *s, const void *arg, trovik_buf *out, char *msg, size_t mn);

// Delivers an operation's outcome: the answer (or "{}") on success, the scrubbed error envelope on
// failure, into the caller's buffer when it fits, and always into the per-thread slots. An answer's block
// passes to the result slot, which leaves `ok` empty.
static int finish(int rc, trovik_buf *ok, char *msg, const trovik_cfg *cfg, const char *access, char *out,
                  int32_t cap)
{
    bool have_out = out && cap > 0;
    if (rc != ZOREL_OK) {
        trovik_utf8_trim_end(msg); // a message cut to its buffer may end inside a character
        trovik_scrub(msg, cfg, access);
        trovik_buf env = {};
        bool built = trovik_buf_adds(&env, "{\"error\":") == 0 && trovik_buf_json_str(&env, msg) == 0 &&
                     trovik_buf_adds(&env, "}") == 0;
        if (built && have_out) {
            if (env.n + 1 <= (size_t)cap)
                memcpy(out, env.p, env.n + 1);
            else
                out[0] = '\0';
        }
        trovik_buf_free(&env);
        trovik_publish(rc, msg, "");
        return rc;
    }
    const char *answer = ok->n ? ok->p : "{}";
    size_t len = ok->n ? ok->n : 2;
    int status = ZOREL_OK;
    const char *err = "";
    if (have_out && len + 1 <= (size_t)cap) {
        memcpy(out, answer, len + 1);
    } else {
        if (have_out)
            out[0] = '\0';
        status = ZOREL_E_BUFFER;
        err = "output buffer too small";
    }
    if (ok->n)
        trovik_publish_buf(status, err, ok);
    else
        trovik_publish(status, err, answer);
    return status;
}

static int run(const ambrelix_io *io, const char *settings_json, sess_op op, const void *arg, char *out,
               int32_t cap)
{
    trovik_buf answer = {};
    trovik_buf_guard release{&answer};
    char msg[TROVIK_MSG_SIZE] = {};
    trovik_cfg cfg;
    int rc = trovik_cfg_parse(settings_json, 1, &cfg, msg, sizeof msg);
    if (rc != ZOREL_OK)
        return finish(rc, &answer, msg, nullptr, nullptr, out, cap);
    if (!io) {
        snprintf(msg, sizeof msg, "no transport");
        rc = finish(ZOREL_E_NETWORK, &answer, msg, &cfg, nullptr, out, cap);
        trovik_cfg_free(&cfg);
        return rc;
    }
    trovik_sess s;
    rc = trovik_sess_open(&s, io, &cfg, msg, sizeof msg);
    if (rc == ZOREL_OK)
        rc = op(&s, arg, &answer, msg, sizeof msg);
    if (rc != ZOREL_OK) // the session's refresh token may be a rotated one the settings do not hold
        trovik_scrub(msg, nullptr, s.rt);
    rc = finish(rc, &answer, msg, &cfg, s.access, out, cap);
    trovik_sess_close(&s);
    trovik_cfg_free(&cfg);
    return rc;
}

// ---- list ---------------------------------------------------------------------------------------------

static int op_list(trovik_sess *s, const void *arg, trovik_buf *out, char *msg, size_t mn)
{
    trovik_listing items = {};
    char *parent = nullptr;
    int rc = trovik_do_list(s, (const char *)arg, &items, &parent, msg, mn);
    if (rc == ZOREL_OK && trovik_listing_json(&items, parent, out) != 0) {
        snprintf(msg, mn, "out of memory");
        rc = ZOREL_E_PROTOCOL;
    }
    free(parent);
    trovik_listing_free(&items);
    return rc;
}

int h_list(const ambrelix_io *io, const char *settings_json, const char *folder_id, char *out, int32_t cap)
{
    return run(io, settings_json, op_list, folder_id ? folder_id : "", out, cap);
}

// ---- stream URL ---------------------------------------------------------------------------------------

static int op_stream(trovik_sess *s, const void *arg, trovik_buf *out, char *msg, size_t mn)
{
    return trovik_do_stream(s, (const char *)arg, out, msg, mn);
}

// The entry id of the host's entry JSON: the first of "id", "path", "locator", "backend_id" that holds
// a drive path or an acceptable Graph item id, or a bare JSON string; null when there is none.
static char *entry_id(const char *entry_json)
{
    static const char *const keys[] = {"id", "path", "locator", "backend_id"};
    yyjson_doc *doc = yyjson_read(entry_json, strlen(entry_json), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    char *id = nullptr;
    if (yyjson_is_obj(root)) {
        for (const char *key : keys) {
            yyjson_val *v = yyjson_obj_get(root, key);
            if (!yyjson_is_str(v) || yyjson_get_len(v) == 0)
                continue;
            const char *s = yyjson_get_str(v);
            if (s[0] == '/' || trovik_item_id_ok(s)) {
                id = trovik_strndup(s, yyjson_get_len(v));
                break;
            }
        }
    } else if (yyjson_is_str(root)) {
        id = trovik_strndup(yyjson_get_str(root), yyjson_get_len(root));
    }
    yyjson_doc_free(doc);
    return id;
}

int h_stream_url(const ambrelix_io *io, const char *settings_json, const char *entry_json, char *out, int32_t cap)
{
    char msg[TROVIK_MSG_SIZE] = {};
    char *id = entry_json ? entry_id(entry_json) : nullptr;
    if (id) {
        int rc = run(io, settings_json, op_stream, id, out, cap);
        free(id);
        return rc;
    }
    snprintf(msg, sizeof msg, "%s",
             entry_json ? "entry has no OneDrive id (\"id\", \"path\" or \"backend_id\")" : "entry is NULL");
    // An entry without an id is reported only for valid settings, and before a missing transport.
    trovik_buf answer = {};
    char cmsg[TROVIK_MSG_SIZE] = {};
    trovik_cfg cfg;
    int rc = trovik_cfg_parse(settings_json, 1, &cfg, cmsg, sizeof cmsg);
    if (rc != ZOREL_OK)
        return finish(ZOREL_E_CONFIG, &answer, cmsg, nullptr, nullptr, out, cap);
    rc = finish(ZOREL_E_NOTFOUND, &answer, msg, &cfg, nullptr, out, cap);
    trovik_cfg_free(&cfg);
    return rc;
}

// ---- validate -----------------------------------------------------------------------------------------

int h_validate(const ambrelix_io *io, const char *settings_json, char *out, int32_t cap)
{
    trovik_buf answer = {};
    trovik_buf_guard release{&answer};
    char msg[TROVIK_MSG_SIZE] = {};
    trovik_cfg cfg;
    int rc = trovik_cfg_parse(settings_json, 1, &cfg, msg, sizeof msg);
    if (rc != ZOREL_OK)
        return finish(rc, &answer, msg, nullptr, nullptr, out, cap);
    if (!io) {
        snprintf(msg, sizeof msg, "no transport");
        rc = ZOREL_E_NETWORK;
    } else {
        rc = trovik_do_validate(io, &cfg, cfg.id, &answer, msg, sizeof msg);
    }
    rc = finish(rc, &answer, msg, &cfg, nullptr, out, cap);
    trovik_cfg_free(&cfg);
    return rc;
}

// ---- download: always refused -------------------------------------------------------------------------

int h_download(const ambrelix_io *, const char *, const char *, char *out, int32_t cap)
{
    static constexpr char refusal[] = "{\"error\":\"ONEDRIVE is read-only: download is not supported\"}";
    if (out && cap > 0) {
        if ((size_t)cap < sizeof refusal)
            out[0] = '\0';
        else
            memcpy(out, refusal, sizeof refusal);
    }
    trovik_publish(ZOREL_E_NOTSUPPORTED, "ONEDRIVE is read-only: download is not supported", "");
    return ZOREL_E_NOTSUPPORTED;
}

// ---- handler table ------------------------------------------------------------------------------------

static const zorel_handler trovik_handler = {
    "ONEDRIVE", 35u, h_validate, h_list, h_stream_url, h_download,
};

extern "C" ZOREL_API const zorel_handler *zorel_get(void)
{
    return &trovik_handler;
}
