#include "base/status.h"

#include "zorel.h"

#include <cerrno>

namespace trovik {

namespace {

// The library gives no wait of its own with a failure, so a throttled client is asked to come back
// after this many seconds.
constexpr const char *kRetryAfterSeconds = "5";

// One status as each face tells it.
struct Faces {
    int status;
    int exit_code;
    int http;
    int err;
};

// The HTTP statuses: a missing entry is 404; throttling is 503 with a wait; the host's own settings
// rejected by the library (and an answer past the host's own buffer) are the server's own failure,
// 500, since no service behind it was asked or at fault; whatever the service behind did
// (authentication, network, an unreadable answer) is the gateway's 502. The mount tells a missing
// entry and a refused account apart; the rest is an I/O error. ZOREL_OK has its exit code only.
constexpr Faces kFaces[] = {
    {ZOREL_OK, 0, 200, 0},
    {ZOREL_E_CONFIG, 3, 500, EIO},
    {ZOREL_E_AUTH, 4, 502, EACCES},
    {ZOREL_E_NOTFOUND, 5, 404, ENOENT},
    {ZOREL_E_RATE, 6, 503, EIO},
    {ZOREL_E_NETWORK, 7, 502, EIO},
    {ZOREL_E_PROTOCOL, 8, 502, EIO},
    {ZOREL_E_NOTSUPPORTED, 9, 502, EIO},
    {ZOREL_E_BUFFER, 10, 500, EIO},
    {ZOREL_E_REFUSED_WRITE, 11, 502, EIO},
};

// A status the library does not declare is taken as an answer it could not read.
const Faces &faces_of(int status)
{
    for (const Faces &f : kFaces)
        if (f.status == status)
            return f;
    return faces_of(ZOREL_E_PROTOCOL);
}

} // namespace

int exit_code_for(int status)
{
    return faces_of(status).exit_code;
}

HttpFailure http_failure_for(int status)
{
    HttpFailure f;
    f.status = faces_of(status).http;
    if (f.status == 429 || f.status == 503)
        f.headers.emplace_back("Retry-After", kRetryAfterSeconds);
    return f;
}

int errno_for(int status)
{
    return faces_of(status).err;
}

} // namespace trovik
