// PKCE of the sign-in: the S256 challenge of RFC 7636's example, and fresh verifiers of the
// allowed form.
#include "account/login.h"

#include <gtest/gtest.h>

#include <set>

using namespace trovik;

TEST(Pkce, ChallengeOfTheRfcExample)
{
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAreFreshUnreservedText)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; i++) {
        std::string v;
        ASSERT_TRUE(pkce_verifier(v));
        EXPECT_GE(v.size(), 43u);
        EXPECT_LE(v.size(), 128u);
        EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
                  std::string::npos)
            << v;
        EXPECT_EQ(pkce_challenge(v).size(), 43u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 20u);
}
