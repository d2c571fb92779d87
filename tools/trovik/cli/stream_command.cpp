// trovik stream: a file's stream URL, and with --range or -o its bytes through the host's one
// read path (constant memory, resumed across an expired URL or a dropped connection).
#include "cli/commands.h"

#include "read/byte_range.h"

#include "base/console.h"
#include "base/json_util.h"
#include "cli/interrupt.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace trovik {

namespace {

// Where -o FILE's bytes go: FILE.part, renamed to FILE once whole, so FILE is replaced only by a
// whole copy and a broken one can go on (--continue) from the bytes it kept. The part keeps the
// size of the drive's file it copies (an extended attribute), so a file that changed on the drive
// meanwhile is copied again from its start. A FILE that is not a regular file (a device, a FIFO)
// is written in place.
class OutputFile {
public:
    ~OutputFile()
    {
        if (f_)
            std::fclose(f_);
    }

    // Opens the file for the bytes of a drive's file of size bytes; with resume, a part that fits
    // goes on, holding have() bytes. False with the message reported.
    bool open(const std::string &target, int64_t size, bool resume)
    {
        target_ = target;
        struct stat st {};
        if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return open_as(target_, "wb");
        // A symbolic link is written through to its file.
        char real[PATH_MAX];
        if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(target.c_str(), real))
            target_ = real;
        part_ = target_ + ".part";
        if (resume && stat(part_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (fits(st.st_size, size)) {
                have_ = st.st_size;
                report("stream", "going on with " + part_ + " from byte " + std::to_string(have_) + " of " +
                                     std::to_string(size));
                return open_as(part_, "ab");
            }
            report("stream", part_ + " was copied from another version of the file (the drive's has " +
                                 std::to_string(size) + " bytes now): starting over");
        }
        if (!open_as(part_, "wb"))
            return false;
        // The drive file's size, where the file system keeps extended attributes.
        std::string kept = std::to_string(size);
        fsetxattr(fileno(f_), kSizeAttribute, kept.data(), kept.size(), 0);
        return true;
    }

    FILE *stream() const { return f_; }
    int64_t have() const { return have_; }

    // Makes the whole part the file; false with the message reported (the part is kept).
    bool finish()
    {
        bool ok = std::fflush(f_) == 0 && (part_.empty() || fsync(fileno(f_)) == 0);
        if (!part_.empty())
            fremovexattr(fileno(f_), kSizeAttribute);
        ok = std::fclose(f_) == 0 && ok;
        f_ = nullptr;
        if (!ok) {
            failed(part_.empty() ? target_ : part_);
            return false;
        }
        if (!part_.empty() && std::rename(part_.c_str(), target_.c_str()) != 0) {
            report("stream", "cannot rename " + part_ + " to " + target_ + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }

    // After a failure or an interrupt: the bytes so far are flushed, and where they are is said.
    void keep() const
    {
        if (part_.empty())
            return;
        if (f_)
            std::fflush(f_);
        report("stream", "the bytes fetched so far are kept in " + part_ + "; --continue goes on from them");
    }

private:
    static constexpr const char *kSizeAttribute = "user.trovik.size";

    bool open_as(const std::string &path, const char *mode)
    {
        f_ = std::fopen(path.c_str(), mode);
        if (!f_)
            failed(path);
        return f_ != nullptr;
    }

    static void failed(const std::string &path)
    {
        report("stream", "cannot write " + path + ": " + std::strerror(errno));
    }

    // Whether a part of have bytes is the start of the drive's file of size bytes: no larger, and
    // copied from a file of that size when the part says.
    bool fits(int64_t have, int64_t size) const
    {
        char kept[32] = {};
        ssize_t n = getxattr(part_.c_str(), kSizeAttribute, kept, sizeof kept - 1);
        return size >= 0 && have <= size && (n <= 0 || std::strtoll(kept, nullptr, 10) == size);
    }

    std::string target_, part_; // part_ is empty when the target is written in place
    FILE *f_ = nullptr;
    int64_t have_ = 0;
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
// counted) after the already bytes written before; its first resolution is the answer already at
// hand. An exit code (kExitInterrupted when a signal arrived, unreported); got counts what arrived.
int copy_bytes(Session &s, const EntryRef &entry, const ByteSource &known, int64_t first, int64_t end, FILE *out,
               int64_t already, int64_t &got)
{
    const Options &o = s.options();
    s.view().urls().keep(entry, known);
    // One pass from first to end with no seeks, its pace held back by the reader's buffer.
    std::unique_ptr<StreamReader> reader = s.view().reader(entry, std::max<int64_t>(end - first, 1));
    got = 0;
    if (end == first)
        return kExitOk;
    progress().begin_bytes(already);
    std::vector<char> buf(1 << 20);
    for (bool started = reader->start(first, end); started;) {
        if (interrupt_pending())
            return kExitInterrupted;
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
        progress().bytes(already + got, already + end - first);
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
    if (o.resume && (o.output.empty() || o.output == "-" || !o.range.empty())) {
        report("stream", "--continue goes on with the FILE.part of a whole file's -o FILE (not with --range)");
        return kExitUsage;
    }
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
    OutputFile file;
    bool to_file = !o.output.empty() && !bytes_to_stdout;
    if (to_file && !file.open(o.output, known.size, o.resume))
        return s.finish(kExitLocal);
    first += file.have();
    catch_interrupts();
    // Bytes written to a file show their progress; bytes on standard output go on alone.
    if (to_file)
        progress().start(o.progress, o.quiet);
    std::fflush(stdout);
    int64_t got = 0;
    FILE *out = to_file ? file.stream() : bytes_to_stdout ? stdout : nullptr;
    if (int rc = copy_bytes(s, entry, known, first, end, out, file.have(), got); rc != kExitOk) {
        if (to_file)
            file.keep();
        stop_if_interrupted();
        return s.finish(rc);
    }
    if (to_file && !file.finish()) {
        file.keep();
        return s.finish(kExitLocal);
    }
    progress().clear();
    if (!o.range.empty() && !bytes_to_stdout)
        show_fetch(o, first, end, known.size, got);
    return s.finish(kExitOk);
}

} // namespace trovik
