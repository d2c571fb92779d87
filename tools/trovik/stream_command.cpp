// trovik stream: a file's stream URL, and with --range or -o its bytes through the host's one
// read path (constant memory, resumed across an expired URL or a dropped connection).
#include "commands.h"

#include "byte_range.h"

#include "folder_cache.h"
#include "interrupt.h"
#include "json_util.h"
#include "output.h"
#include "stream_reader.h"
#include "url_cache.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace trovik {

namespace {

struct Output {
    FILE *f = nullptr;
    bool owned = false;
    ~Output()
    {
        if (owned && f)
            std::fclose(f);
    }
};

// Whether a drive path that cannot be streamed names a folder, told from its parent's listing.
bool is_folder(Session &s, const std::string &entry)
{
    if (entry.empty() || entry[0] != '/')
        return false;
    FolderCache once(s, std::chrono::seconds(0));
    FolderCache::Lookup l = once.entry(entry);
    return l.found && l.item.dir;
}

} // namespace

int cmd_stream(Session &s)
{
    const Options &o = s.options();
    ByteRange range;
    parse_byte_range(o.range.empty() ? "0-" : o.range, range); // checked with the command line
    const std::string &arg = o.args[0];
    std::string entry = arg;
    if (arg.empty() || arg[0] != '{')
        if (!entry_argument(s, "stream", 0, entry))
            return kExitUsage;
    Answer a = s.stream_url(entry);
    if (a.status != ZOREL_OK) {
        report("stream", is_folder(s, entry) ? arg + ": is a folder, not a playable file"
                                             : failure_text(arg, a, o.verbose));
        return s.finish(exit_code_for(a.status));
    }
    JsonDoc doc(a.json);
    std::string url = json_str(doc.root(), "url").value_or("");
    int64_t size = json_int(doc.root(), "size", -1);
    // With -o - standard output carries the bytes alone.
    bool bytes_to_stdout = o.output == "-";
    if (o.json && !bytes_to_stdout) {
        print(a.json + "\n");
    } else if (!bytes_to_stdout) {
        print("name   " + json_str(doc.root(), "name").value_or("") + "\n" + "id     " +
              json_str(doc.root(), "id").value_or("") + "\n" + "size   " + human_size(size) +
              (size >= 0 ? " (" + std::to_string(size) + " bytes)" : "") + "\n" + "range  " +
              (json_bool(doc.root(), "range", false) ? "yes" : "no") + "\n" + "url    " +
              s.library().redact(url.c_str()) + "\n");
    }
    if (o.range.empty() && o.output.empty())
        return s.finish(kExitOk);

    // The part of the file to fetch, as first and one past the last byte.
    int64_t first = 0, end = 0;
    if (!resolve_byte_range(range, size, first, end) && size > 0) {
        report("stream", arg + ": the range " + o.range + " lies past the end of the file (" + std::to_string(size) +
                             " bytes; HTTP 416 Range Not Satisfiable)");
        return s.finish(exit_code_for(ZOREL_E_NOTFOUND));
    }
    ByteSource known{url, size};
    bool first_resolve = true;
    UrlCache urls(s, std::chrono::seconds(0));
    ReaderOptions ro;
    ro.net = &s.net();
    StreamReader reader(
        [&](bool fresh, ByteSource &src, Answer &failure) {
            if (first_resolve && !fresh) {
                first_resolve = false;
                src = known;
                return true;
            }
            return urls.resolve(entry, true, src, failure);
        },
        ro);
    Output out;
    if (o.output == "-") {
        out.f = stdout;
    } else if (!o.output.empty()) {
        out.f = std::fopen(o.output.c_str(), "wb");
        out.owned = true;
        if (!out.f) {
            report("stream", "cannot write " + o.output + ": " + std::strerror(errno));
            return s.finish(kExitLocal);
        }
    }
    catch_interrupts();
    bool tty = isatty(STDERR_FILENO) != 0;
    progress().enable(!o.quiet && out.f && out.f != stdout && (o.progress || tty), tty);
    std::fflush(stdout);
    int64_t got = 0;
    if (end != first) {
        if (!reader.start(first, end)) {
            ReadFailure f = reader.failure();
            report("stream", arg + ": download: " + f.message);
            return s.finish(exit_code_for(f.status));
        }
        std::vector<char> buf(1 << 20);
        for (;;) {
            stop_if_interrupted();
            long n = reader.read(first + got, buf.data(), buf.size());
            if (n < 0) {
                ReadFailure f = reader.failure();
                report("stream", arg + ": download: " + f.message);
                return s.finish(exit_code_for(f.status));
            }
            if (n == 0)
                break;
            if (out.f && std::fwrite(buf.data(), 1, static_cast<size_t>(n), out.f) != static_cast<size_t>(n)) {
                report("stream", "cannot write " + o.output + ": " + std::strerror(errno));
                return s.finish(kExitLocal);
            }
            got += n;
            progress().bytes(got, end - first);
        }
    }
    if (out.f && std::fflush(out.f) != 0) {
        report("stream", "cannot write " + o.output + ": " + std::strerror(errno));
        return s.finish(kExitLocal);
    }
    progress().clear();
    bool partial = first > 0 || end < size;
    std::string content_range =
        "bytes " + std::to_string(first) + "-" + std::to_string(first + got - 1) + "/" + std::to_string(size);
    if (o.range.empty() || bytes_to_stdout)
        return s.finish(kExitOk);
    if (o.json)
        print("{\"range\":" + json_quote("bytes=" + o.range) + ",\"http_status\":" + (partial ? "206" : "200") +
              ",\"content_range\":" + (partial ? json_quote(content_range) : "null") + ",\"bytes\":" +
              std::to_string(got) + "}\n");
    else
        print("fetch  bytes=" + o.range + ": HTTP " + (partial ? "206, Content-Range: " + content_range : "200") +
              ", " + std::to_string(got) + " bytes\n");
    return s.finish(kExitOk);
}

} // namespace trovik
