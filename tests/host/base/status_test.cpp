// The translations of a library status, held to what each face relies on: a command's exit code
// names the failure (no two alike, none taken by the host's own codes), a failure never answers
// HTTP success, a client asked to wait is told how long, and the mount never reports success.
#include "base/console.h"
#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace trovik {
namespace {

const int kFailures[] = {ZOREL_E_AUTH,         ZOREL_E_NOTFOUND,      ZOREL_E_RATE,   ZOREL_E_NETWORK, ZOREL_E_PROTOCOL,
                         ZOREL_E_NOTSUPPORTED, ZOREL_E_REFUSED_WRITE, ZOREL_E_CONFIG, ZOREL_E_BUFFER};

std::string header(const HttpFailure &f, const std::string &name)
{
    for (const auto &[k, v] : f.headers)
        if (k == name)
            return v;
    return "";
}

TEST(Status, EachFailureIsToldOnEveryFace)
{
    std::set<int> exit_codes = {kExitOk, kExitLocal, kExitUsage, kExitInterrupted, kExitTerminated};
    for (int status : kFailures) {
        SCOPED_TRACE(status);
        EXPECT_TRUE(exit_codes.insert(exit_code_for(status)).second) << "an exit code told twice";
        const HttpFailure f = http_failure_for(status);
        EXPECT_GE(f.status, 400);
        const std::string wait = header(f, "Retry-After");
        if (f.status == 429 || f.status == 503) {
            EXPECT_GT(std::atoi(wait.c_str()), 0) << "a client asked to come back is told when";
        } else {
            EXPECT_EQ(wait, "");
        }
        EXPECT_GT(errno_for(status), 0);
    }
    EXPECT_EQ(exit_code_for(ZOREL_OK), kExitOk);
}

TEST(Status, UnknownStatusIsAnAnswerThatCannotBeRead)
{
    EXPECT_EQ(exit_code_for(-42), exit_code_for(ZOREL_E_PROTOCOL));
    EXPECT_EQ(http_failure_for(-42).status, http_failure_for(ZOREL_E_PROTOCOL).status);
    EXPECT_EQ(errno_for(-42), EIO);
}

} // namespace
} // namespace trovik
