/* Preloaded into a client to take compression away for the link benchmark: every
 * curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ...) is passed on with NULL, so libcurl sends no
 * Accept-Encoding and the server answers uncompressed. Every other option is passed through with
 * its argument read as the type its number range gives it. */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>

typedef CURLcode (*setopt_fn)(CURL *, CURLoption, ...);

#undef curl_easy_setopt
CURLcode curl_easy_setopt(CURL *handle, CURLoption option, ...)
{
    static setopt_fn real;
    if (!real)
        real = (setopt_fn)dlsym(RTLD_NEXT, "curl_easy_setopt");
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option == CURLOPT_ACCEPT_ENCODING)
        rc = real(handle, option, (char *)NULL);
    else if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = real(handle, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        rc = real(handle, option, va_arg(ap, void *));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = real(handle, option, va_arg(ap, void (*)(void)));
    else if (option < CURLOPTTYPE_BLOB)
        rc = real(handle, option, va_arg(ap, curl_off_t));
    else
        rc = real(handle, option, va_arg(ap, void *));
    va_end(ap);
    return rc;
}
