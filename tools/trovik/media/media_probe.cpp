/*
 * Reads a media file's length, streams and tags with libavformat while fetching only a few spans
 * of its bytes. probe_media plugs a SpanFile in as custom I/O, whose callbacks serve reads from
 * spans already held and fetch another when the position falls outside them. Once the fetch budget
 * is spent, further reads outside the spans fail, and the result rests on what was parsed by then.
 * The opened context is then turned into plain facts; if opening or analysis fails, the facts keep
 * ok false.
 */
#include "media/media_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>

namespace trovik {

namespace {

// The first fetch takes the head of the file; the second is left for wherever the parser jumps
// next, such as an index at the end.
constexpr int kMaxFetches = 2;
constexpr int kIoBuffer = 64 << 10;
constexpr size_t kMaxTag = 256; // bytes of one tag kept

// The file as libavformat reads it: the spans fetched so far, and the read position.
class SpanFile {
public:
    // Keeps a reference, so the source must outlive this object.
    explicit SpanFile(const ProbeSource &source) : source_(source) {}

    // Static because libavformat takes plain function pointers; opaque carries the SpanFile.
    static int read(void *opaque, uint8_t *buf, int len) { return static_cast<SpanFile *>(opaque)->read(buf, len); }
    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        return static_cast<SpanFile *>(opaque)->seek(offset, whence);
    }

private:
    struct Span {
        int64_t at = 0;
        std::string bytes;
    };

    // Returns at most what is left of one span, so a read may be shorter than len and the caller
    // asks again for the rest.
    int read(uint8_t *buf, int len)
    {
        if (pos_ >= source_.size)
            return AVERROR_EOF;
        const Span *span = span_at(pos_);
        if (!span)
            span = fetch_at(pos_);
        // An I/O error rather than end of file, since the file does go on here but its bytes
        // cannot be had.
        if (!span)
            return AVERROR(EIO);
        int64_t n = std::min<int64_t>(len, span->at + static_cast<int64_t>(span->bytes.size()) - pos_);
        std::memcpy(buf, span->bytes.data() + (pos_ - span->at), static_cast<size_t>(n));
        pos_ += n;
        return static_cast<int>(n);
    }

    int64_t seek(int64_t offset, int whence)
    {
        // AVSEEK_FORCE is a flag added to whence and must be cleared before the comparisons.
        // AVSEEK_SIZE asks for the file's size and leaves the position alone.
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE)
            return source_.size;
        int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? pos_ + offset : source_.size + offset;
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
            return AVERROR(EINVAL);
        if (to < 0)
            return AVERROR(EINVAL);
        // Seeking only moves the position and costs no fetch. A position past the end is accepted,
        // and the next read reports end of file.
        pos_ = to;
        return to;
    }

    // The empty span recorded for a failed fetch matches no position, because its range has no
    // bytes.
    const Span *span_at(int64_t at) const
    {
        for (const Span &s : spans_)
            if (at >= s.at && at < s.at + static_cast<int64_t>(s.bytes.size()))
                return &s;
        return nullptr;
    }

    // Fetches a span that covers at, or returns null. The pointer is into spans_, so it holds only
    // until the next fetch adds an element.
    const Span *fetch_at(int64_t at)
    {
        if (static_cast<int>(spans_.size()) >= kMaxFetches)
            return nullptr;
        const int64_t size = source_.size;
        int64_t start = at, end = std::min(size, at + (spans_.empty() ? kProbeHead : kProbeSpan));
        // Near the end of the file the span runs to the last byte and may start before at, so that
        // small steps backwards stay inside it. The inner min keeps the start from passing at; the
        // max covers files shorter than kProbeTail.
        if (!spans_.empty() && size - at <= kProbeSpan) {
            start = std::max<int64_t>(0, std::min(at, size - kProbeTail));
            end = size;
        }
        Span s;
        s.at = start;
        // A short fetch is still of use if it reaches past at; otherwise there would be no byte to
        // return.
        if (!source_.fetch(start, end - start, s.bytes) || start + static_cast<int64_t>(s.bytes.size()) <= at) {
            spans_.push_back(Span{}); // the fetch counts, whatever it brought
            return nullptr;
        }
        spans_.push_back(std::move(s));
        return &spans_.back();
    }

    const ProbeSource &source_;
    std::vector<Span> spans_;
    int64_t pos_ = 0;
};

// A tag as the pages show it: at most kMaxTag bytes, cut at a character's start, trimmed.
std::string tag_text(const char *value)
{
    std::string s(value ? value : "");
    if (s.size() > kMaxTag) {
        size_t cut = kMaxTag;
        // Steps back over UTF-8 continuation bytes. If a three-byte character starts at byte 255,
        // byte 256 is a continuation, so the cut moves to 255 and the character is dropped whole.
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
            cut--;
        s.resize(cut);
    }
    size_t a = s.find_first_not_of(" \t\r\n"), z = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, z - a + 1);
}

// The first of keys found in the container's tags, else in an audio stream's (Ogg keeps its
// comments there).
std::string tag_of(const AVFormatContext *fmt, std::initializer_list<const char *> keys)
{
    // Earlier keys win within one dictionary, and a tag present but empty is passed over for the
    // next key.
    auto find = [&](const AVDictionary *dict) -> std::string {
        for (const char *key : keys)
            if (const AVDictionaryEntry *e = av_dict_get(dict, key, nullptr, 0); e && e->value && *e->value)
                return tag_text(e->value);
        return "";
    };
    std::string v = find(fmt->metadata);
    for (unsigned i = 0; v.empty() && i < fmt->nb_streams; i++)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            v = find(fmt->streams[i]->metadata);
    return v;
}

// The length in seconds from the container, else from its longest stream; -1 when neither says.
double duration_of(const AVFormatContext *fmt)
{
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        return static_cast<double>(fmt->duration) / AV_TIME_BASE;
    double longest = -1;
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVStream *st = fmt->streams[i];
        // A stream counts its length in its own time base: 441000 units of 1/44100 s are 10 s.
        // Cover pictures are left out, as they are not playing time.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            longest = std::max(longest, static_cast<double>(st->duration) * av_q2d(st->time_base));
    }
    return longest;
}

// Whether the header alone told the length and every stream's codec and shape, so that no
// packet needs to be read.
bool header_complete(const AVFormatContext *fmt)
{
    if (duration_of(fmt) < 0 || fmt->nb_streams == 0)
        return false;
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVCodecParameters *p = fmt->streams[i]->codecpar;
        if (p->codec_id == AV_CODEC_ID_NONE)
            return false;
        if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->sample_rate <= 0)
            return false;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && p->width <= 0)
            return false;
    }
    return true;
}

const char *kind_of(AVMediaType type)
{
    switch (type) {
    case AVMEDIA_TYPE_AUDIO: return "audio";
    case AVMEDIA_TYPE_VIDEO: return "video";
    case AVMEDIA_TYPE_SUBTITLE: return "subtitle";
    default: return "data";
    }
}

MediaFacts facts_of(const AVFormatContext *fmt, int64_t size)
{
    MediaFacts f;
    f.ok = true;
    f.duration_s = duration_of(fmt);
    f.container = fmt->iformat && fmt->iformat->name ? fmt->iformat->name : "";
    // Without a rate from the container, the average over the whole file is used: 4,000,000 bytes
    // over 200 s give 160,000 bits per second. An unknown duration is -1 and so gives 0.
    f.bit_rate = fmt->bit_rate > 0 ? fmt->bit_rate
                 : f.duration_s > 0 ? static_cast<int64_t>(static_cast<double>(size) * 8 / f.duration_s)
                                    : 0;
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVStream *st = fmt->streams[i];
        // Cover art appears as a stream of its own; it sets the flag and is not listed among the
        // streams.
        if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
            f.cover = true;
            continue;
        }
        const AVCodecParameters *p = st->codecpar;
        f.streams.push_back({kind_of(p->codec_type), p->codec_id == AV_CODEC_ID_NONE ? "" : avcodec_get_name(p->codec_id)});
    }
    f.title = tag_of(fmt, {"title"});
    f.artist = tag_of(fmt, {"artist", "album_artist", "performer"});
    f.album = tag_of(fmt, {"album"});
    f.track = tag_of(fmt, {"track"});
    std::string date = tag_of(fmt, {"date", "year", "creation_time"});
    // Takes the year only from four leading digits: "2004-05-01" gives "2004", "May 2004" gives
    // nothing. The size test must come first, as begin() + 4 needs four characters.
    f.year = date.size() >= 4 && std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })
                 ? date.substr(0, 4)
                 : "";
    return f;
}

} // namespace

MediaFacts probe_media(const ProbeSource &source)
{
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); }); // the server's log is its own

    if (source.size <= 0 || !source.fetch)
        return {};
    SpanFile file(source);
    auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBuffer));
    AVIOContext *io = buffer ? avio_alloc_context(buffer, kIoBuffer, 0, &file, &SpanFile::read, nullptr, &SpanFile::seek)
                             : nullptr;
    if (!io) {
        // The buffer belongs to this function until a context takes it; av_free accepts null.
        av_free(buffer);
        return {};
    }
    io->seekable = AVIO_SEEKABLE_NORMAL;
    AVFormatContext *fmt = avformat_alloc_context();
    MediaFacts facts;
    if (fmt) {
        fmt->pb = io;
        // Marks pb as the caller's, so closing the input leaves io to be freed below.
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        fmt->probesize = kProbeHead;          // bytes find_stream_info reads at most
        fmt->format_probesize = 64 << 10;     // bytes the format is told from at most
        fmt->max_analyze_duration = 2 * AV_TIME_BASE;
        if (avformat_open_input(&fmt, nullptr, nullptr, nullptr) == 0) { // frees fmt on failure
            // Reading packets could use up a fetch, so it is skipped when the header has told
            // enough.
            if (header_complete(fmt) || avformat_find_stream_info(fmt, nullptr) >= 0)
                facts = facts_of(fmt, source.size);
            avformat_close_input(&fmt);
        }
    }
    // Freed through io, not through the local pointer, because libavformat may have replaced the
    // buffer. It goes first, as avio_context_free does not release it.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return facts;
}

} // namespace trovik
