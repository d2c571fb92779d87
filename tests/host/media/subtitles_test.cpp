// SubRip text as WebVTT, and the subtitle files a video's player takes.
#include "media/subtitles.h"

#include <gtest/gtest.h>

namespace trovik {
namespace {

// Each row is a whole input with its whole expected output, so a change in blank lines or line
// ends fails too.
TEST(Subtitles, SubRipBecomesWebVtt)
{
    struct Case {
        const char *what, *srt, *vtt;
    };
    // A short fraction is filled up on the right, as decimals are: ",5" becomes .500 and ",25"
    // becomes .250. "0:02,25" has no hours and reads as minutes and seconds. 61 seconds is out of
    // range, so that cue goes along with its text. The arrow in a cue's text is changed because
    // WebVTT does not allow "-->" there.
    const Case cases[] = {
        {"numbers dropped, commas in times become dots, not in the text",
         "1\n00:00:01,000 --> 00:00:02,500\nHello, world\n\n2\n00:01:00,000 --> 01:00:00,001\nBye\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello, world\n\n00:01:00.000 --> 01:00:00.001\nBye\n"},
        {"byte order mark, CR LF and lone CR",
         "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\nB\r\n\r\n2\r00:00:03,000 --> 00:00:04,000\rC\r",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\nB\n\n00:00:03.000 --> 00:00:04.000\nC\n"},
        {"short times padded, positions dropped, no number, blank lines in a row",
         "\n\n0:0:1,5 --> 0:02,25 X1:10 X2:20\nA\n\n\n\n00:00:03,000-->00:00:04,000\nB",
         "WEBVTT\n\n00:00:01.500 --> 00:00:02.250\nA\n\n00:00:03.000 --> 00:00:04.000\nB\n"},
        {"a block without a time line and a bad time are left out; an arrow in the text is bent",
         "junk\nmore junk\n\n3\n00:00:61,000 --> 00:00:62,000\nX\n\n4\n00:00:05,000 --> 00:00:06,000\na --> b\n",
         "WEBVTT\n\n00:00:05.000 --> 00:00:06.000\na -> b\n"},
        {"WebVTT stays WebVTT, its identifiers dropped",
         "WEBVTT\r\n\r\nintro\r\n00:00:01.000 --> 00:00:02.000\r\n<i>Hi</i>\r\n",
         "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<i>Hi</i>\n"},
        {"nothing", "", "WEBVTT\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(srt_to_vtt(c.srt), c.vtt) << c.what;
}

TEST(Subtitles, AVideosSubtitlesAreTheSrtAndVttFilesNamedAfterIt)
{
    Folder f;
    for (const char *name : {"Film.mkv", "Film.srt", "Film.en.SRT", "Film.pt-BR.vtt", "Film.Director's cut.srt",
                             "Film.a.b.srt", "Film.ass", "Filmography.srt", "Other.srt", "Film.en.srt.txt"}) {
        ListedItem e;
        e.name = name;
        f.items.push_back(e);
    }
    // The name would match, so this is left out just for being a folder.
    ListedItem dir;
    dir.name = "Film.fr.srt";
    dir.dir = true;
    f.items.push_back(dir);

    std::vector<SubtitleFile> found = subtitles_for(f, "Film.mkv");
    std::vector<std::string> shown;
    for (const SubtitleFile &s : found)
        shown.push_back(s.name + "|" + s.label + "|" + s.lang);
    // The middle part becomes the label as it stands, but the language only if it looks like a
    // language tag: "pt-BR" fills both, "Director's cut" just the label. The results come in the
    // order of the listing.
    EXPECT_EQ(shown, (std::vector<std::string>{"Film.srt||", "Film.en.SRT|en|en", "Film.pt-BR.vtt|pt-BR|pt-BR",
                                               "Film.Director's cut.srt|Director's cut|"}));
    EXPECT_TRUE(subtitled_stems(f).count("Film"));
    // The set holds names without their extension, so a caller has to strip a video's extension
    // before looking it up.
    EXPECT_FALSE(subtitled_stems(f).count("Film.mkv"));
    EXPECT_TRUE(subtitles_for(f, "Clip.mp4").empty());
}

} // namespace
} // namespace trovik
