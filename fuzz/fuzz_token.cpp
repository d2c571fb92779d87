// Token answers: a success carries an access token within the limits, a failure leaves the record empty.
#include "fuzz_common.h"

// Parses the bytes as a token answer, requires one of the listed statuses, and then checks the
// record that belongs to success or failure before freeing it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int statuses[] = {ZOREL_OK, ZOREL_E_AUTH, ZOREL_E_NOTFOUND, ZOREL_E_RATE, ZOREL_E_NETWORK,
                                   ZOREL_E_PROTOCOL};
    trovik_token t;
    char msg[768] = "";
    int rc = trovik_parse_token((const char *)data, size, &t, msg, sizeof msg);
    bool known = false;
    for (int s : statuses)
        known = known || rc == s;
    FUZZ_CHECK(known, "status");
    if (rc == ZOREL_OK) {
        FUZZ_CHECK(t.access && *t.access && strlen(t.access) <= 8192, "access token");
        // A null refresh token means that the answer brought none; an empty one is never kept.
        FUZZ_CHECK(!t.refresh || (*t.refresh && strlen(t.refresh) <= 8192), "refresh token");
        FUZZ_CHECK(!t.scope || *t.scope, "scope");
    } else {
        // A partly filled record would leave the caller with token copies after a failure.
        FUZZ_CHECK(!t.access && !t.refresh && !t.scope && !t.expires_in, "record emptied");
        FUZZ_CHECK(strlen(msg) < sizeof msg, "message cut");
    }
    trovik_token_free(&t);
    return 0;
}
