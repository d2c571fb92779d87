#include "serve/file_response.h"

#include "base/ascii.h"
#include "dlna/dlna_media.h"
#include "drive/item_facts.h"

#include "base/media_types.h"
#include "base/status.h"
#include "read/byte_range.h"

#include <curl/curl.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

namespace trovik {

namespace {

bool unit_is_bytes(std::string_view unit)
{
    static constexpr std::string_view kBytes = "bytes";
    if (unit.size() != kBytes.size())
        return false;
    for (size_t i = 0; i < unit.size(); i++)
        if (std::tolower(static_cast<unsigned char>(unit[i])) != kBytes[i])
            return false;
    return true;
}

HttpResponse failed_upstream(const ReadFailure &why, const std::string &name)
{
    HttpFailure f = http_failure_for(why.status);
    HttpResponse r = text_response(f.status, "cannot read " + name + ": " + why.message + "\n");
    r.headers.insert(r.headers.end(), f.headers.begin(), f.headers.end());
    return r;
}

// Whether a list of entity tags (If-Match, If-None-Match) names this version of the file: "*"
// any version, a weak tag only where a weak comparison is asked.
bool tag_listed(std::string_view list, const ListedItem &item, bool weak)
{
    const std::string tag = item_etag(item);
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view one = without_blanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (one == "*")
            return true;
        if (weak && one.rfind("W/", 0) == 0)
            one.remove_prefix(2);
        if (one == tag)
            return true;
    }
    return false;
}

// Whether the file has changed after an HTTP date (an unreadable date: it has not been asked).
enum class Since { unknown, changed, unchanged };
Since changed_since(const std::string &date, const ListedItem &item)
{
    const time_t when = curl_getdate(std::string(without_blanks(date)).c_str(), nullptr);
    if (when == -1 || item.mtime_ms <= 0)
        return Since::unknown;
    return item.mtime_ms / 1000 > static_cast<int64_t>(when) ? Since::changed : Since::unchanged;
}

// The status the request's preconditions give before the file is read, 0 when they let it be:
// 412 for a failed If-Match or If-Unmodified-Since, 304 when the client's copy is current
// (If-None-Match, or without it If-Modified-Since).
int precondition_status(const HttpRequest &req, const ListedItem &item)
{
    if (const std::string *match = req.header("if-match")) {
        if (!tag_listed(*match, item, false))
            return 412;
    } else if (const std::string *since = req.header("if-unmodified-since")) {
        if (changed_since(*since, item) == Since::changed)
            return 412;
    }
    if (const std::string *none = req.header("if-none-match")) {
        if (tag_listed(*none, item, true))
            return 304;
    } else if (const std::string *since = req.header("if-modified-since")) {
        if (changed_since(*since, item) == Since::unchanged)
            return 304;
    }
    return 0;
}

size_t header_count(const HttpRequest &req, std::string_view name)
{
    size_t n = 0;
    for (const auto &header : req.headers)
        n += header.first == name;
    return n;
}

} // namespace

RangeAsk parse_range(const std::string *header, int64_t size)
{
    RangeAsk ask;
    if (!header || size < 0)
        return ask;
    const std::string_view v = without_blanks(*header);
    const size_t eq = v.find('=');
    if (eq == std::string_view::npos || !unit_is_bytes(without_blanks(v.substr(0, eq))))
        return ask;
    const std::string_view ranges = without_blanks(v.substr(eq + 1));
    if (ranges.size() > 1 && ranges[0] == '-' && ranges.find_first_not_of('0', 1) == std::string_view::npos)
        return {RangeAsk::Unsatisfiable}; // the last 0 bytes: well formed, and never satisfiable
    ByteRange range;
    // Several ranges are answered with the whole file, as is a range the parser does not take.
    if (ranges.find(',') != std::string_view::npos || !parse_byte_range(ranges, range))
        return ask;
    int64_t begin = 0, end = 0;
    if (!resolve_byte_range(range, size, begin, end))
        return {RangeAsk::Unsatisfiable};
    return {RangeAsk::Part, begin, end - 1};
}

bool if_range_holds(const std::string &value, const ListedItem &item)
{
    const std::string v(without_blanks(value));
    if (v.empty() || v.rfind("W/", 0) == 0)
        return false; // a weak tag never matches a range condition
    if (v.front() == '"')
        return v == item_etag(item);
    const time_t when = curl_getdate(v.c_str(), nullptr);
    return when != -1 && static_cast<int64_t>(when) == item.mtime_ms / 1000;
}

HttpResponse file_response(const HttpRequest &req, const EntryRef &entry, const ListedItem &item,
                           UrlCache &urls, const ReaderOptions &opts)
{
    const bool head = req.method == "HEAD";
    if (!head && req.method != "GET") {
        HttpResponse r = text_response(405, "only GET and HEAD read a file\n");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    if (header_count(req, "range") > 1)
        return text_response(400, "one Range header at most\n");
    const int64_t size = item.size;
    RangeAsk ask = parse_range(req.header("range"), size);
    if (const std::string *cond = req.header("if-range"); cond && ask.kind != RangeAsk::Whole &&
                                                          !if_range_holds(*cond, item))
        ask = {}; // the client's copy is of another version: it gets the whole file
    HttpResponse resp;
    resp.headers = {{"Accept-Ranges", "bytes"}, {"ETag", item_etag(item)}};
    if (item.mtime_ms > 0)
        resp.headers.emplace_back("Last-Modified", http_date(item.mtime_ms));
    if (const int status = precondition_status(req, item)) {
        resp.status = status;
        return resp;
    }
    if (ask.kind == RangeAsk::Unsatisfiable) {
        resp.status = 416;
        resp.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return resp;
    }
    resp.headers.emplace_back("Content-Type", media_type_of(item.name).mime);
    // A DLNA renderer asks for the transfer mode and the features it may use (seeks by byte range).
    if (const std::string *mode = req.header("transfermode.dlna.org"); mode && dlna_transfer_mode_ok(*mode))
        resp.headers.emplace_back("transferMode.dlna.org", *mode);
    if (req.header("getcontentfeatures.dlna.org"))
        resp.headers.emplace_back("contentFeatures.dlna.org", dlna_features(item.name));
    const int64_t first = ask.kind == RangeAsk::Part ? ask.first : 0;
    const int64_t length = ask.kind == RangeAsk::Part ? ask.last - first + 1 : std::max<int64_t>(size, 0);
    if (ask.kind == RangeAsk::Part) {
        resp.status = 206;
        resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                       std::to_string(ask.last) + "/" + std::to_string(size));
    }
    if (head) {
        resp.omit_body = true;
        resp.pull = [](uint64_t, char *, size_t) -> long { return -1; }; // never asked: HEAD has no body
        resp.pull_length = size < 0 ? -1 : length;
        return resp;
    }
    if (size == 0)
        return resp;
    auto reader = std::make_shared<StreamReader>(urls.resolver(entry), opts);
    if (!reader->start(first, size < 0 ? -1 : first + length))
        return failed_upstream(reader->failure(), item.name);
    resp.pull_length = size < 0 ? -1 : length;
    resp.pull = [reader, first, length, known = size >= 0](uint64_t off, char *buf, size_t max) -> long {
        const int64_t at = static_cast<int64_t>(off);
        if (known && at >= length)
            return 0;
        const size_t want = known ? static_cast<size_t>(std::min<int64_t>(int64_t(max), length - at)) : max;
        const long n = reader->read(first + at, buf, want);
        // A file that ends before the promised length, or a read that failed, cuts the connection.
        return n > 0 || (!known && n == 0) ? n : -1;
    };
    return resp;
}

} // namespace trovik
