/*
 * Matches subtitle files to videos by comparing names without their extensions, and rewrites
 * subtitle text as WebVTT. The conversion splits the text into lines, groups them into blocks
 * parted by blank lines, and keeps the blocks in which time_line finds a time line near the top.
 * The split lines are views into the caller's text, so that text must outlive them.
 */
#include "media/subtitles.h"

#include "base/ascii.h"

#include <cstdio>

namespace trovik {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The subtitle files the player takes: SubRip and WebVTT.
bool converted(const std::string &name)
{
    // More than four characters are needed, so a file named just ".srt" is not taken, while
    // "a.SRT" is.
    std::string ext = name.size() > 4 ? ascii_lower(name.substr(name.size() - 4)) : "";
    return ext == ".srt" || ext == ".vtt";
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "en", "deu", "pt-BR", "zh-Hant".
bool language_tag(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && is_letter(s[i]))
        i++;
    // Longer words are labels, not languages: "forced" has six letters and fails here.
    if (i < 2 || i > 3)
        return false;
    if (i == s.size())
        return true;
    // One part of 2 to 8 letters or digits may follow: "zh-Hant" leaves 4. A second '-' fails in
    // the loop below.
    if (s[i] != '-' || s.size() - i - 1 < 2 || s.size() - i - 1 > 8)
        return false;
    for (size_t j = i + 1; j < s.size(); j++)
        if (!is_letter(s[j]) && !is_digit(s[j]))
            return false;
    return true;
}

// Text split into lines at LF, CR LF or a lone CR.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\n' && text[i] != '\r')
            continue;
        lines.push_back(text.substr(start, i - start));
        // CR LF must count as one end; taken as two it would add a blank line after each line and
        // tear cues apart.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            i++;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// A time "H:MM:SS,mmm" (or with '.', hours optional, 1 to 3 fraction digits) as "HH:MM:SS.mmm";
// false when s is not one.
bool vtt_time(std::string_view s, std::string &out)
{
    long part[3] = {0, 0, 0};
    int parts = 0;
    size_t i = 0;
    while (parts < 3) {
        size_t start = i;
        long v = 0;
        // At most four digits are read, which keeps v small; a fifth stays unread and the time is
        // refused.
        while (i < s.size() && is_digit(s[i]) && i - start < 4)
            v = v * 10 + (s[i++] - '0');
        if (i == start)
            return false;
        part[parts++] = v;
        if (i < s.size() && s[i] == ':')
            i++;
        else
            break;
    }
    if (parts < 2)
        return false;
    // Counted from the end, since hours may be missing: "01:02" gives part {1, 2} and so m = 1,
    // sec = 2, h = 0.
    long h = parts == 3 ? part[0] : 0, m = part[parts - 2], sec = part[parts - 1];
    long ms = 0;
    if (i < s.size() && (s[i] == ',' || s[i] == '.')) {
        i++;
        int digits = 0;
        while (i < s.size() && is_digit(s[i]) && digits < 3) {
            ms = ms * 10 + (s[i++] - '0');
            digits++;
        }
        if (digits == 0)
            return false;
        // Fraction digits are decimal places, so ",5" is filled up to 500 ms and ",05" to 50 ms.
        for (; digits < 3; digits++)
            ms *= 10;
    }
    if (i != s.size() || m > 59 || sec > 59)
        return false;
    char text[96];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld.%03ld", h, m, sec, ms);
    out = text;
    return true;
}

// "00:00:01,000 --> 00:00:02,500 X1:..." as WebVTT's time line; false when line is not one.
bool time_line(std::string_view line, std::string &out)
{
    size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos)
        return false;
    std::string_view rest = without_blanks(line.substr(arrow + 3));
    std::string from, to;
    // The end time stops at the first space, which drops SubRip coordinates and WebVTT cue
    // settings.
    if (!vtt_time(without_blanks(line.substr(0, arrow)), from) || !vtt_time(rest.substr(0, rest.find(' ')), to))
        return false;
    out = from + " --> " + to;
    return true;
}

} // namespace

std::string name_stem(const std::string &name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(0, dot);
}

std::unordered_set<std::string> subtitled_stems(const Folder &folder)
{
    std::unordered_set<std::string> stems;
    for (const ListedItem &e : folder.items) {
        if (e.dir || !converted(e.name))
            continue;
        std::string stem = name_stem(e.name); // "Film" or "Film.en"
        stems.insert(stem);
        // "Film.en.srt" may belong to "Film.en.mkv" or to "Film.mkv", so both stems go in. Just
        // one part is dropped, as subtitles_for allows a single part after the video's stem.
        if (std::string shorter = name_stem(stem); !shorter.empty())
            stems.insert(shorter);
    }
    return stems;
}

std::vector<SubtitleFile> subtitles_for(const Folder &folder, const std::string &video_name)
{
    std::vector<SubtitleFile> out;
    const std::string stem = name_stem(video_name); // "Film"
    if (stem.empty())
        return out;
    for (const ListedItem &e : folder.items) {
        if (e.dir || !converted(e.name))
            continue;
        std::string own = name_stem(e.name); // "Film" or "Film.en"
        if (own == stem) {
            out.push_back({e.name, "", ""});
        } else if (own.size() > stem.size() + 1 && own.compare(0, stem.size(), stem) == 0 && own[stem.size()] == '.') {
            std::string middle = own.substr(stem.size() + 1);
            // For "Film.mkv", "Film.forced.srt" gets the label "forced" and no language, while
            // "Film.en.forced.srt" is passed over: its stem fits "Film.en.mkv".
            if (middle.find('.') == std::string::npos)
                out.push_back({e.name, middle, language_tag(middle) ? middle : ""});
        }
    }
    return out;
}

std::string srt_to_vtt(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<std::string_view> lines = lines_of(text);
    std::string out = "WEBVTT\n";
    size_t i = 0;
    if (!lines.empty() && lines[0].substr(0, 6) == "WEBVTT")
        i = 1; // its header line is written above; its own notes and cues follow as they are read
    // Each pass handles one block, lines i up to end, and moves i past it.
    while (i < lines.size()) {
        while (i < lines.size() && without_blanks(lines[i]).empty())
            i++;
        size_t end = i;
        while (end < lines.size() && !without_blanks(lines[end]).empty())
            end++;
        // A cue: an optional number (or WebVTT's identifier), the time line, its text.
        std::string times;
        size_t at = i;
        bool timed = at < end && time_line(lines[at], times);
        // The time line may be the first or second line of a block. With "7" first, at moves on to
        // the second and the text starts after it; a block with neither, such as a note, is left
        // out.
        if (!timed && ++at < end)
            timed = time_line(lines[at], times);
        if (timed) {
            out += "\n" + times + "\n";
            for (size_t k = at + 1; k < end; k++) {
                std::string cue(lines[k]);
                // Searching again from the front catches arrows a replacement creates: "--->"
                // becomes "-->", then "->". Each round shortens the line, so the loop ends.
                for (size_t p; (p = cue.find("-->")) != std::string::npos;)
                    cue.replace(p, 3, "->"); // an arrow in the text would end the cue
                out += cue + "\n";
            }
        }
        i = end;
    }
    return out;
}

} // namespace trovik
