/*
 * zorel.h - the host plug-in interface of the OneDrive source: status codes, the handler table and
 * the library's exported functions.
 *
 * Every answer is a NUL-terminated JSON text written into a caller buffer of cap bytes and mirrored
 * in per-thread result slots (trovik_result_json, trovik_last_error). Texts returned by the library
 * belong to it and stay valid on the calling thread until the next call that replaces them.
 *
 * Valid C99 and C++.
 */
#ifndef ZOREL_H
#define ZOREL_H

#include <stdint.h>

#include "ambrelix-io.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ZOREL_API __attribute__((visibility("default")))
#else
#define ZOREL_API
#endif

#define ZOREL_OK 0
#define ZOREL_E_AUTH (-1)
#define ZOREL_E_NOTFOUND (-2)
#define ZOREL_E_RATE (-3)
#define ZOREL_E_NETWORK (-4)
#define ZOREL_E_PROTOCOL (-5)
#define ZOREL_E_NOTSUPPORTED (-6)
#define ZOREL_E_REFUSED_WRITE (-7) /* declared for hosts; never returned: the drive is read-only */
#define ZOREL_E_CONFIG (-8)
#define ZOREL_E_BUFFER (-9)

typedef struct zorel_handler {
    const char *runtime_type; /* "ONEDRIVE" */
    uint32_t caps;            /* 35 */
    int (*validate)(const ambrelix_io *io, const char *settings_json, char *out, int32_t cap);
    int (*list)(const ambrelix_io *io, const char *settings_json, const char *folder_id, char *out,
                int32_t cap);
    int (*stream_url)(const ambrelix_io *io, const char *settings_json, const char *entry_json, char *out,
                      int32_t cap);
    int (*download)(const ambrelix_io *io, const char *settings_json, const char *config_json, char *out,
                    int32_t cap);
} zorel_handler;

/* The handler table; the same constant record at every call. */
ZOREL_API const zorel_handler *zorel_get(void);

/* The four operations with the transport the library has selected. A NULL out_json (or cap <= 0)
 * delivers the answer through trovik_result_json() only. */
ZOREL_API int trovik_validate(const char *settings_json, char *out_json, int32_t cap);
ZOREL_API int trovik_list(const char *settings_json, const char *folder_id, char *out_json, int32_t cap);
ZOREL_API int trovik_stream_url(const char *settings_json, const char *entry_json, char *out_json,
                                int32_t cap);
ZOREL_API int trovik_download(const char *settings_json, const char *config_json, char *out_json,
                              int32_t cap);

/* Converts a Graph children page that the host fetched itself into the item-list JSON. */
ZOREL_API int trovik_parse_items(const char *body, const char *parent_id, char *out_json, int32_t cap);

ZOREL_API const char *trovik_drive_base(const char *settings_json);
ZOREL_API const char *trovik_redact(const char *url);
ZOREL_API void trovik_forget_tokens(void);

ZOREL_API const char *trovik_result_json(void);
ZOREL_API const char *trovik_last_error(void);
ZOREL_API const char *trovik_version(void);
ZOREL_API const char *trovik_runtime_type(void);
ZOREL_API int32_t trovik_caps(void);

/* Transport selection: the host's record (copied), none (NULL), the built-in network transport
 * (none in this build: ZOREL_E_NOTSUPPORTED), or the scripted in-memory transport. */
ZOREL_API int trovik_set_io(const ambrelix_io *io);
ZOREL_API int trovik_use_curl(void);
ZOREL_API int trovik_use_fake(void);

/* The scripted transport: answers programmed (method, URL) routes without a network. */
ZOREL_API void trovik_fake_reset(void);
ZOREL_API int trovik_fake_set(const char *method, const char *url, int http_code, const char *body);
ZOREL_API int trovik_fake_fail(const char *method, const char *url, const char *transport_error);
ZOREL_API int trovik_fake_calls(const char *method, const char *url);
ZOREL_API const char *trovik_fake_last_body(const char *url);
ZOREL_API const char *trovik_fake_last_url(void);

#ifdef __cplusplus
}
#endif

#endif /* ZOREL_H */
