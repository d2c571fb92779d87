// Graph error envelopes and the status mapping: codes are cut to their buffer on a whole UTF-8
// character, quoted lines are one printable line, every status maps to a shared code.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    long status = (long)(data[0] | data[1] << 8) - 100;
    const char *body = (const char *)data + 2;
    size_t len = size - 2;
    char code[128];
    char msg[768] = "";
    int rc = trovik_parse_error(body, len, code, sizeof code, msg, sizeof msg);
    FUZZ_CHECK(rc == ZOREL_OK || rc == ZOREL_E_PROTOCOL, "status");
    FUZZ_CHECK(strlen(code) <= 127, "code cut");
    FUZZ_CHECK(fuzz_utf8_decodes((const unsigned char *)code, strlen(code)), "code cut on a whole character");
    if (rc == ZOREL_OK)
        FUZZ_CHECK(fuzz_one_line(msg), "envelope message is one line");
    else
        FUZZ_CHECK(strcmp(msg, "the answer is not a JSON object") == 0 && !*code, "not an object");

    char out[768] = "";
    int mapped = trovik_map_graph(status, code, *msg ? msg : nullptr, out, sizeof out);
    int bare = trovik_map_graph(status, code, nullptr, nullptr, 0);
    FUZZ_CHECK(mapped == bare, "mapping does not depend on the message buffer");
    bool ok_status = status == 200 || status == 201 || status == 204 || status == 206;
    FUZZ_CHECK((mapped == ZOREL_OK) == ok_status, "success statuses");
    FUZZ_CHECK(mapped == ZOREL_OK || mapped == ZOREL_E_AUTH || mapped == ZOREL_E_NOTFOUND || mapped == ZOREL_E_RATE ||
                   mapped == ZOREL_E_NETWORK || mapped == ZOREL_E_PROTOCOL,
               "shared codes");
    FUZZ_CHECK(status != 400 || mapped == ZOREL_E_AUTH, "400 is an auth failure");
    return 0;
}
