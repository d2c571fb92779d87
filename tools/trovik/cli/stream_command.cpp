// trovik stream: a file's stream URL, and with --range or -o its bytes through the host's one
// read path (constant memory, resumed across an expired URL or a dropped connection).
#include "cli/commands.h"

#include "read/byte_range.h"

#include "base/console.h"
#include "base/json_util.h"
#include "cli/interrupt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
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
bool is_folder(Session &s, const EntryRef &entry)
{
    if (entry.kind != EntryRef::Kind::path)
        return false;
    FolderCache::Lookup l = s.view().folders().entry(entry.value);
    return l.found && l.item.dir;
}

// The stream answer as the command shows it: the library's JSON, or a small table.
void show_answer(Session &s, const Answer &a, const JsonDoc &doc)
{
    std::string url = json_str(doc.root(), "url").value_or("");
    int64_t size = json_int(doc.root(), "size", -1);
    if (s.options().json) {
        print_json(a.json + "\n");
        return;
    }
    print("name   " + json_str(doc.root(), "name").value_or("") + "\n" + "id     " +
          json_str(doc.root(), "id").value_or("") + "\n" + "size   " + human_size(size) +
          (size >= 0 ? " (" + std::to_string(size) + " bytes)" : "") + "\n" + "range  " +
          (json_bool(doc.root(), "range", false) ? "yes" : "no") + "\n" + "url    " +
          s.library().redact(url.c_str()) + "\n");
}

// Copies bytes [first, end) of the file through the drive view's reader to out (null: only
// counted); its first resolution is the answer already at hand. An exit code; got counts what
// arrived.
int copy_bytes(Session &s, const EntryRef &entry, const ByteSource &known, int64_t first, int64_t end, FILE *out,
               int64_t &got)
{
    const Options &o = s.options();
    s.view().urls().keep(entry, known);
    // One pass from first to end with no seeks, its pace held back by the reader's buffer.
    std::unique_ptr<StreamReader> reader = s.view().reader(entry, std::max<int64_t>(end - first, 1));
    got = 0;
    if (end == first)
        return kExitOk;
    std::vector<char> buf(1 << 20);
    for (bool started = reader->start(first, end); started;) {
        stop_if_interrupted();
        long n = reader->read(first + got, buf.data(), buf.size());
        if (n <= 0) {
            started = n == 0;
            break;
        }
        if (out && std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            report("stream", "cannot write " + o.output + ": " + std::strerror(errno));
            return kExitLocal;
        }
        got += n;
        progress().bytes(got, end - first);
    }
    if (first + got < end) {
        ReadFailure f = reader->failure();
        report("stream", o.args[0] + ": download: " + f.message);
        return exit_code_for(f.status);
    }
    if (out && std::fflush(out) != 0) {
        report("stream", "cannot write " + o.output + ": " + std::strerror(errno));
        return kExitLocal;
    }
    return kExitOk;
}

// The line that tells what a --range fetch brought.
void show_fetch(const Options &o, int64_t first, int64_t end, int64_t size, int64_t got)
{
    bool partial = first > 0 || end < size;
    std::string content_range =
        "bytes " + std::to_string(first) + "-" + std::to_string(first + got - 1) + "/" + std::to_string(size);
    if (o.json)
        print_json("{\"range\":" + json_quote("bytes=" + o.range) + ",\"http_status\":" + (partial ? "206" : "200") +
              ",\"content_range\":" + (partial ? json_quote(content_range) : "null") + ",\"bytes\":" +
              std::to_string(got) + "}\n");
    else
        print("fetch  bytes=" + o.range + ": HTTP " + (partial ? "206, Content-Range: " + content_range : "200") +
              ", " + std::to_string(got) + " bytes\n");
}

} // namespace

int cmd_stream(Session &s)
{
    const Options &o = s.options();
    ByteRange range;
    parse_byte_range(o.range.empty() ? "0-" : o.range, range); // checked with the command line
    const std::string &arg = o.args[0];
    EntryRef entry = EntryRef::object(arg);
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
    ByteSource known{json_str(doc.root(), "url").value_or(""), json_int(doc.root(), "size", -1)};
    // With -o - standard output carries the bytes alone.
    bool bytes_to_stdout = o.output == "-";
    if (!bytes_to_stdout)
        show_answer(s, a, doc);
    if (o.range.empty() && o.output.empty())
        return s.finish(kExitOk);
    int64_t first = 0, end = 0;
    if (!resolve_byte_range(range, known.size, first, end) && known.size > 0) {
        report("stream", arg + ": the range " + o.range + " lies past the end of the file (" +
                             std::to_string(known.size) + " bytes; HTTP 416 Range Not Satisfiable)");
        return s.finish(exit_code_for(ZOREL_E_NOTFOUND));
    }
    Output out;
    out.f = bytes_to_stdout ? stdout : nullptr;
    if (!o.output.empty() && !bytes_to_stdout) {
        out.f = std::fopen(o.output.c_str(), "wb");
        out.owned = true;
        if (!out.f) {
            report("stream", "cannot write " + o.output + ": " + std::strerror(errno));
            return s.finish(kExitLocal);
        }
    }
    catch_interrupts();
    // Bytes written to a file show their progress; bytes on standard output go on alone.
    if (out.owned)
        progress().start(o.progress, o.quiet);
    std::fflush(stdout);
    int64_t got = 0;
    if (int rc = copy_bytes(s, entry, known, first, end, out.f, got); rc != kExitOk)
        return s.finish(rc);
    progress().clear();
    if (!o.range.empty() && !bytes_to_stdout)
        show_fetch(o, first, end, known.size, got);
    return s.finish(kExitOk);
}

} // namespace trovik
