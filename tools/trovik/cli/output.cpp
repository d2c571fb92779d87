#include "cli/output.h"

#include "base/console.h"
#include "base/safe_text.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace trovik {

std::string human_time(int64_t ms)
{
    if (ms <= 0)
        return "-";
    time_t t = static_cast<time_t>(ms / 1000);
    tm parts{};
    localtime_r(&t, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &parts);
    return buf;
}

std::string table_row(const std::string &kind, const std::string &size, const std::string &when,
                      const std::string &name)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%-4s  %10s  %-16s  ", kind.c_str(), size.c_str(), when.c_str());
    return buf + name + "\n";
}

std::string table_head()
{
    return table_row("KIND", "SIZE", "MODIFIED", "PATH");
}

std::string item_row(const ListedItem &e, const std::string &shown)
{
    return table_row(e.dir ? "dir" : "file", human_size(e.size), human_time(e.mtime_ms), shown);
}


namespace {

constexpr size_t kOutputPiece = 64 * 1024;

// A forward reader of one JSON text that checks its grammar and skips values without keeping them.
class JsonSkipper {
public:
    explicit JsonSkipper(std::string_view text) : s_(text) {}

    // The position of the next value, past white space; the position just after the last one read.
    size_t at() { return space(), p_; }
    size_t end() const { return p_; }
    bool done() { return at() == s_.size(); }
    bool take(char c)
    {
        space();
        if (p_ < s_.size() && s_[p_] == c)
            return ++p_, true;
        return false;
    }
    bool next_is(char c) { return space(), p_ < s_.size() && s_[p_] == c; }
    // A string's bytes between its quotes, escapes left as they are.
    bool string(std::string_view &raw)
    {
        if (!take('"'))
            return false;
        size_t from = p_;
        for (; p_ < s_.size(); p_++) {
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                raw = s_.substr(from, p_++ - from);
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\' && ++p_ == s_.size())
                return false;
        }
        return false;
    }
    bool value(int depth = 0)
    {
        space();
        if (p_ == s_.size() || depth > kDeepest)
            return false;
        std::string_view raw;
        switch (s_[p_]) {
        case '"': return string(raw);
        case '{': return members(depth);
        case '[': return elements(depth, [&] { return value(depth + 1); });
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number();
        }
    }
    // The elements of an array, each read by element.
    template <typename F> bool elements(int depth, F element)
    {
        if (!take('[') || depth > kDeepest)
            return false;
        if (take(']'))
            return true;
        do {
            if (!element())
                return false;
        } while (take(','));
        return take(']');
    }

private:
    static constexpr int kDeepest = 512;

    void space()
    {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t'))
            p_++;
    }
    bool members(int depth)
    {
        take('{');
        if (take('}'))
            return true;
        std::string_view key;
        do {
            if (!string(key) || !take(':') || !value(depth + 1))
                return false;
        } while (take(','));
        return take('}');
    }
    bool word(std::string_view w)
    {
        if (s_.substr(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }
    bool number()
    {
        size_t from = p_;
        while (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '-' ||
                                  s_[p_] == '+' || s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E'))
            p_++;
        return p_ > from;
    }

    std::string_view s_;
    size_t p_ = 0;
};

} // namespace

bool each_listed_entry(std::string_view json, const std::function<void(std::string_view)> &entry)
{
    JsonSkipper j(json);
    if (!j.take('{') || j.next_is('}'))
        return false;
    bool items = false; // the first "items" member counts, as a lookup in a parsed document finds it
    std::string_view key;
    do {
        if (!j.string(key) || !j.take(':'))
            return false;
        if (key != "items" || items) {
            if (!j.value())
                return false;
            continue;
        }
        items = true;
        bool ok = j.elements(0, [&] {
            size_t from = j.at();
            if (!j.value(1))
                return false;
            entry(json.substr(from, j.end() - from));
            return true;
        });
        if (!ok)
            return false;
    } while (j.take(','));
    return j.take('}') && j.done() && items;
}

std::optional<size_t> listed_entry_count(std::string_view json)
{
    size_t n = 0;
    if (!each_listed_entry(json, [&](std::string_view) { n++; }))
        return std::nullopt;
    return n;
}

ListedItem listed_item(std::string_view entry_json)
{
    JsonDoc doc(entry_json);
    return read_item(doc.root());
}

void RowPrinter::add(const std::string &rows)
{
    rows_ += rows;
    if (rows_.size() >= kOutputPiece) {
        ok_ = ok_ && print(rows_);
        rows_.clear();
    }
}

bool RowPrinter::finish()
{
    ok_ = ok_ && print(rows_);
    rows_.clear();
    return ok_;
}

StreamedOutput::StreamedOutput()
    : mask_(secrets().stream([this](std::string_view piece) {
          cut_.append(piece);
          const size_t whole = utf8_whole_prefix(cut_);
          const std::string shown = console_json_text(std::string_view(cut_).substr(0, whole));
          cut_.erase(0, whole);
          ok_ = ok_ && std::fwrite(shown.data(), 1, shown.size(), stdout) == shown.size();
      }))
{
    progress().clear();
}

void StreamedOutput::write(std::string_view piece)
{
    for (size_t at = 0; at < piece.size(); at += kOutputPiece)
        mask_.write(piece.substr(at, kOutputPiece));
}

bool StreamedOutput::finish()
{
    mask_.finish();
    const std::string shown = console_json_text(cut_);
    cut_.clear();
    ok_ = ok_ && std::fwrite(shown.data(), 1, shown.size(), stdout) == shown.size();
    return ok_;
}

} // namespace trovik
