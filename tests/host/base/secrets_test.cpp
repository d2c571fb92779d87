#include "base/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace trovik {
namespace {

constexpr const char *kToken = "M.C5_BAY.tokenTOKENtokenTOKEN-0123456789";
constexpr const char *kSecret = "cl!ent secret/42";

// lines lines of a listing, every third naming a secret in one of its forms and every fifth cut
// inside the token, as a message cut to its cap ends.
std::string listing(size_t lines)
{
    const std::string forms[] = {kToken, kSecret, "cl%21ent%20secret%2F42", "cl%21ent+secret%2F42"};
    std::string text;
    for (size_t i = 0; i < lines; i++) {
        text += "file        0 B  2026-12-24 09:30  /Musik/track" + std::to_string(i);
        if (i % 3 == 0)
            text += "?key=" + forms[i / 3 % 4] + "&n=" + std::to_string(i);
        if (i % 5 == 0)
            text += " " + std::string(kToken, 12 + i % 20);
        text += "\n";
    }
    return text;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}


TEST(SecretMask, MasksEveryFormAndEveryCutHeadOfALongListing)
{
    Secrets s;
    s.add(kToken);
    s.add(kSecret);
    const size_t lines = 3000;
    std::string masked = s.mask(listing(lines));
    EXPECT_EQ(count(masked, "***"), (lines + 2) / 3 + (lines + 4) / 5);
    EXPECT_EQ(count(masked, "M.C5_BAY"), 0u);
    EXPECT_EQ(count(masked, "ent secret"), 0u);
    EXPECT_EQ(count(masked, "\n"), lines);
}

TEST(SecretMask, TextInPiecesMasksAsTheWholeText)
{
    Secrets s;
    s.add(kToken);
    s.add(kSecret);
    // Long enough for cuts between pieces; secrets close together where a cut must step back.
    std::string text = listing(4000) + std::string(70000, 'x') + std::string(kToken) + std::string(kToken) + "y" +
                       kToken + std::string(200000, 'z') + std::string(kToken, 20);
    const std::string whole = s.mask(text);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{100000}, text.size()}) {
        std::string out;
        Secrets::Stream st = s.stream([&](std::string_view p) { out.append(p); });
        for (size_t at = 0; at < text.size(); at += piece)
            st.write(std::string_view(text).substr(at, piece));
        st.finish();
        EXPECT_EQ(out, whole) << "pieces of " << piece;
    }
    EXPECT_EQ(whole.substr(whole.size() - 4), "z***");
}

TEST(SecretMask, WorkGrowsLinearlyWithTheOutput)
{
    Secrets s;
    s.add(kToken);
    s.add(kSecret);
    auto scanned_for = [&](size_t lines) {
        std::string text = listing(lines);
        uint64_t before = s.scanned();
        std::string masked = s.mask(text);
        EXPECT_EQ(count(masked, "***"), (lines + 2) / 3 + (lines + 4) / 5);
        return static_cast<double>(s.scanned() - before);
    };
    double small = scanned_for(10000), large = scanned_for(100000);
    // Ten times the lines (each a little longer for its larger number): about ten times the work,
    // where searching to the text's end for each line made it a hundred.
    EXPECT_GT(small, 0);
    EXPECT_LT(large / small, 11.0);
}

} // namespace
} // namespace trovik
