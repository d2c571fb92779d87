#include "base/secrets.h"

#include "base/net_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace trovik {

namespace {

constexpr size_t kShortestHead = 8; // shorter heads of a secret are too likely to be ordinary text
constexpr size_t kPiece = 64 * 1024; // input gathered before a cut is tried

// s percent-encoded with lower-case hex digits, as some servers echo it.
std::string lower_hex(std::string s)
{
    for (size_t i = 0; i + 2 < s.size(); i++)
        if (s[i] == '%') {
            s[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
            s[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 2])));
        }
    return s;
}

} // namespace

void Secrets::add(std::string_view secret)
{
    if (secret.size() < 4)
        return;
    std::string raw(secret);
    std::string encoded = percent_encode(raw);
    std::string form = encoded;
    for (size_t p = form.find("%20"); p != std::string::npos; p = form.find("%20", p + 1))
        form.replace(p, 3, "+");
    std::lock_guard<std::mutex> g(lock_);
    for (std::string f : {raw, encoded, lower_hex(encoded), form, lower_hex(form)})
        forms_.insert(std::move(f));
}

Secrets::Stream Secrets::stream(Stream::Sink out) const
{
    std::vector<std::string> forms;
    {
        std::lock_guard<std::mutex> g(lock_);
        forms.assign(forms_.begin(), forms_.end());
    }
    return Stream(std::move(forms), scanned_, std::move(out));
}

std::string Secrets::mask(std::string_view text) const
{
    std::string masked;
    masked.reserve(text.size());
    Stream s = stream([&](std::string_view piece) { masked.append(piece); });
    s.write(text);
    s.finish();
    return masked;
}

// The text is masked in two steps, each in one pass over it. First every form of every secret,
// longer forms first, so a form that contains another is masked whole; a cut between two pieces is
// put only where no form occurs within a form's length of it, so each piece masks as the whole text
// would. Then the head rule: a message cut to its byte cap may end in the head of a secret, so a
// line that ends in the first 8 or more bytes of one has them masked too.
Secrets::Stream::Stream(std::vector<std::string> forms, std::atomic<uint64_t> &scanned, Sink out)
    : forms_(std::move(forms)), scanned_(scanned), out_(std::move(out)), next_try_(kPiece)
{
    std::stable_sort(forms_.begin(), forms_.end(), [](auto &a, auto &b) { return a.size() > b.size(); });
    longest_ = forms_.empty() ? 0 : forms_.front().size();
}

size_t Secrets::Stream::find(std::string_view in, size_t from, std::string_view what)
{
    const void *at = memmem(in.data() + from, in.size() - from, what.data(), what.size());
    size_t p = at ? static_cast<size_t>(static_cast<const char *>(at) - in.data()) : std::string_view::npos;
    scanned_.fetch_add((at ? p + what.size() : in.size()) - from, std::memory_order_relaxed);
    return p;
}

void Secrets::Stream::write(std::string_view piece)
{
    if (forms_.empty())
        return take_lines(piece);
    if (pending_.empty() && piece.size() >= kPiece)
        piece.remove_prefix(mask_safe_prefix(piece));
    pending_.append(piece);
    if (pending_.size() < next_try_)
        return;
    pending_.erase(0, mask_safe_prefix(pending_));
    // Where secrets lie too close together for a cut, the next try waits for twice the input.
    next_try_ = std::max(2 * pending_.size(), pending_.size() + kPiece);
}

void Secrets::Stream::finish()
{
    mask_forms(pending_);
    pending_.clear();
    mask_line_head();
    out_(line_);
    line_.clear();
}

// Masks the longest prefix of in that ends where no form occurs within a form's length (and ends
// at least two lengths before the end, where a form may begin that the next piece completes);
// its length, or 0 when no cut was found in the second half of in.
size_t Secrets::Stream::mask_safe_prefix(std::string_view in)
{
    const size_t m = longest_;
    if (in.size() <= 2 * m)
        return 0;
    for (size_t cut = in.size() - 2 * m; cut > 0 && cut >= in.size() / 2;) {
        std::string_view near = in.substr(0, std::min(in.size(), cut + 2 * m));
        size_t from = cut > 2 * m ? cut - 2 * m : 0;
        size_t closest = std::string_view::npos; // the first start of a form too near the cut
        for (const std::string &f : forms_)
            for (size_t p = find(near, from, f); p != std::string_view::npos; p = find(near, p + 1, f))
                if (p <= cut + m && p + f.size() + m > cut)
                    closest = std::min(closest, p);
        if (closest == std::string_view::npos) {
            mask_forms(in.substr(0, cut));
            return cut;
        }
        if (closest <= m + 1)
            break;
        cut = closest - m - 1;
    }
    return 0;
}

void Secrets::Stream::mask_forms(std::string_view text)
{
    std::string masked;
    for (const std::string &f : forms_) {
        size_t p = find(text, 0, f);
        if (p == std::string_view::npos)
            continue;
        std::string next;
        next.reserve(text.size());
        size_t from = 0;
        for (; p != std::string_view::npos; p = find(text, from, f)) {
            next.append(text, from, p - from);
            next += "***";
            from = p + f.size();
        }
        next.append(text, from);
        masked = std::move(next);
        text = masked;
    }
    take_lines(text);
}

// Passes text on, holding back the last bytes of its unfinished line: as many as the longest form
// has, less one (a whole form is masked already), for the head rule at the line's end.
void Secrets::Stream::take_lines(std::string_view text)
{
    const size_t hold = longest_ > 0 ? longest_ - 1 : 0;
    while (!text.empty()) {
        const void *nl = std::memchr(text.data(), '\n', text.size());
        size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text.data()) : text.size();
        scanned_.fetch_add(nl ? end + 1 : end, std::memory_order_relaxed);
        std::string_view line = text.substr(0, end);
        if (!nl) {
            if (line_.size() + line.size() > hold + kPiece) {
                size_t keep = std::min(line.size(), hold);
                size_t from_held = line_.size() - (hold - keep);
                out_(std::string_view(line_).substr(0, from_held));
                line_.erase(0, from_held);
                out_(line.substr(0, line.size() - keep));
                line_.append(line.substr(line.size() - keep));
            } else {
                line_.append(line);
            }
            return;
        }
        line_.append(line);
        mask_line_head();
        line_ += '\n';
        out_(line_);
        line_.clear();
        text.remove_prefix(end + 1);
    }
}

// The head of a secret that ends the current line, masked; the longest such head of the longest
// form it begins.
void Secrets::Stream::mask_line_head()
{
    for (const std::string &f : forms_) {
        if (f.size() <= kShortestHead || line_.size() < kShortestHead)
            continue;
        std::string_view head(f.data(), kShortestHead);
        size_t from = line_.size() > f.size() - 1 ? line_.size() - (f.size() - 1) : 0;
        for (size_t p = find(line_, from, head); p != std::string_view::npos; p = find(line_, p + 1, head))
            if (line_.compare(p, line_.size() - p, f, 0, line_.size() - p) == 0) {
                line_.replace(p, line_.size() - p, "***");
                return;
            }
    }
}

Secrets &secrets()
{
    static Secrets s;
    return s;
}

void protect_process_memory()
{
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace trovik
