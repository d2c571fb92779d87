/* zorel.h on its own: this file is compiled as strict C99, and as C++ through zorel_alone.cpp. Each
 * export is bound to a pointer of the type hosts are written against, so a changed signature fails
 * the build. */
#include "zorel.h"

/* The prototype keeps compilers that warn about external functions without one quiet. Nothing here
   asks for C linkage, so the C++ build mangles the name and both builds can be linked into one
   program. */
int trovik_header_check_zorel(void);

int trovik_header_check_zorel(void)
{
    /* The (void) lists matter in C99: an empty () would leave the parameters unspecified, so an
       export that had gained an argument could still match. */
    const zorel_handler *(*get)(void) = zorel_get;
    int (*validate)(const char *, char *, int32_t) = trovik_validate;
    int (*list)(const char *, const char *, char *, int32_t) = trovik_list;
    int (*stream_url)(const char *, const char *, char *, int32_t) = trovik_stream_url;
    int (*download)(const char *, const char *, char *, int32_t) = trovik_download;
    int (*parse_items)(const char *, const char *, char *, int32_t) = trovik_parse_items;
    const char *(*drive_base)(const char *) = trovik_drive_base;
    const char *(*redact)(const char *) = trovik_redact;
    void (*forget_tokens)(void) = trovik_forget_tokens;
    const char *(*result_json)(void) = trovik_result_json;
    const char *(*last_error)(void) = trovik_last_error;
    const char *(*version)(void) = trovik_version;
    const char *(*runtime_type)(void) = trovik_runtime_type;
    int32_t (*caps)(void) = trovik_caps;
    int (*set_io)(const ambrelix_io *) = trovik_set_io;
    int (*use_curl)(void) = trovik_use_curl;
    int (*use_fake)(void) = trovik_use_fake;
    void (*fake_reset)(void) = trovik_fake_reset;
    int (*fake_set)(const char *, const char *, int, const char *) = trovik_fake_set;
    int (*fake_fail)(const char *, const char *, const char *) = trovik_fake_fail;
    int (*fake_calls)(const char *, const char *) = trovik_fake_calls;
    const char *(*fake_last_body)(const char *) = trovik_fake_last_body;
    const char *(*fake_last_url)(void) = trovik_fake_last_url;
    /* The initialiser goes by position, so it also holds the field order: a string, an unsigned
       value, then four members that accept a plain 0. */
    zorel_handler table = {"ONEDRIVE", 35u, 0, 0, 0, 0};
    int codes[] = {ZOREL_OK,           ZOREL_E_AUTH,          ZOREL_E_NOTFOUND, ZOREL_E_RATE,
                   ZOREL_E_NETWORK,    ZOREL_E_PROTOCOL,      ZOREL_E_NOTSUPPORTED,
                   ZOREL_E_REFUSED_WRITE, ZOREL_E_CONFIG,     ZOREL_E_BUFFER};
    /* A function's address is never null, so each of the 23 comparisons adds 1. Reading the
       pointers also keeps them from being reported as unused. */
    int bound = (get != 0) + (validate != 0) + (list != 0) + (stream_url != 0) + (download != 0) +
                (parse_items != 0) + (drive_base != 0) + (redact != 0) + (forget_tokens != 0) +
                (result_json != 0) + (last_error != 0) + (version != 0) + (runtime_type != 0) + (caps != 0) +
                (set_io != 0) + (use_curl != 0) + (use_fake != 0) + (fake_reset != 0) + (fake_set != 0) +
                (fake_fail != 0) + (fake_calls != 0) + (fake_last_body != 0) + (fake_last_url != 0);
    /* Index 9 is the last of the ten codes, ZOREL_E_BUFFER. The sum is no pass or fail status; it
       only puts the values to use. */
    return bound + (int)table.caps + codes[9];
}
