// The retry of a library call refused for authentication: once more after another process rotated
// the refresh token it presented, or after its own grant rotated it; never otherwise.
#include "drive/token_retry.h"

#include "base/json_util.h"
#include "read_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace trovik {
namespace {

std::string token_in(const std::string &settings)
{
    JsonDoc doc(settings);
    return json_str(doc.root(), "refresh_token").value_or("");
}

enum class Rotation { None, ByAnotherProcess, ByTheCallsGrant };

TEST(TokenRetry, OnceMoreWhenTheTokenWasRotated)
{
    struct Case {
        const char *name;
        int first;         // the first call's status
        Rotation rotation; // of t1 to t2, during the first call
        int second;        // the status of a call after it
        std::vector<std::string> presented;
        int status;
    } cases[] = {
        {"rotated away: tried with the new token", ZOREL_E_AUTH, Rotation::ByAnotherProcess, ZOREL_OK, {"t1", "t2"},
         ZOREL_OK},
        {"refused again: final", ZOREL_E_AUTH, Rotation::ByAnotherProcess, ZOREL_E_AUTH, {"t1", "t2"}, ZOREL_E_AUTH},
        {"new access token refused: tried again", ZOREL_E_AUTH, Rotation::ByTheCallsGrant, ZOREL_OK, {"t1", "t2"},
         ZOREL_OK},
        {"nothing rotated: the refusal stands", ZOREL_E_AUTH, Rotation::None, ZOREL_OK, {"t1"}, ZOREL_E_AUTH},
        {"another failure: not retried", ZOREL_E_NETWORK, Rotation::ByAnotherProcess, ZOREL_OK, {"t1"},
         ZOREL_E_NETWORK},
    };
    for (const Case &c : cases) {
        test::TempDir dir;
        const std::string path = dir.path() + "/settings.json";
        std::ofstream(path) << settings_document({{"ClientId", "client-1"}, {"refresh_token", "t1"}});
        Account account(path, [](const std::string &) {}), other(path, [](const std::string &) {});
        std::string err;
        ASSERT_TRUE(account.load(err) && other.load(err)) << err;

        std::vector<std::string> presented;
        int forgets = 0;
        Answer a = with_token_retry(account, [&] { forgets++; }, [&](const std::string &settings) {
            presented.push_back(token_in(settings));
            if (presented.size() > 1)
                return Answer{c.second, "", ""};
            if (c.rotation == Rotation::ByAnotherProcess) {
                EXPECT_TRUE(other.store_refresh_token("t1", "t2", err)) << err;
            } else if (c.rotation == Rotation::ByTheCallsGrant) {
                std::string sent = presented[0];
                EXPECT_TRUE(account.enter(sent, err)) << err; // the library's grant, through the gate
                account.leave(sent, "t2");
            }
            return Answer{c.first, "", "refused"};
        });
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(presented, c.presented) << c.name;
        EXPECT_EQ(forgets, int(c.presented.size()) - 1) << c.name << ": the library forgets before the retry";
    }
}

} // namespace
} // namespace trovik
