// What the host says on its terminal: exit codes (a library status's from base/status.h) and the
// short sentence for each failure, messages and progress on standard error. Everything printed
// passes through the secret mask, then loses the controls a terminal would act on (console_text in
// base/safe_text.h), whoever chose the text: a server's message, a name on the drive.
#ifndef TROVIK_TOOL_CONSOLE_H
#define TROVIK_TOOL_CONSOLE_H

#include "base/answer.h"
#include "base/status.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace trovik {

enum Exit {
    kExitOk = 0,
    kExitLocal = 1,
    kExitUsage = 2,
    kExitInterrupted = 130, // SIGINT
    kExitTerminated = 143,  // SIGTERM
};

// A short sentence for a failed operation on subject ("/Musik: no such file or folder"); with
// verbose the library's full message follows on the next line.
std::string failure_text(const std::string &subject, const Answer &a, bool verbose);

// Writes "trovik: COMMAND: text" to standard error, masked.
void report(const std::string &command, const std::string &text);
void warn(const std::string &text);

// Writes text to standard output, masked; false when standard output failed.
bool print(const std::string &text);
// Writes a JSON text to standard output, masked, with the controls a terminal acts on written as
// JSON escapes, so what a script reads is the same JSON; false when standard output failed.
bool print_json(const std::string &json);

// A size in binary units ("1.5 MiB").
std::string human_size(int64_t n);

// The progress line of a transfer: done bytes of total (-1: unknown), then the rate of the bytes
// moved in the seconds since it began and, with a total, the time left at that rate.
std::string transfer_line(int64_t done, int64_t total, int64_t moved, double seconds);

// Progress on standard error: folders, pages and items so far, or bytes of a transfer; drawn in
// place on a terminal, one line per step in a log. Nothing is drawn until a command starts it.
class Progress {
public:
    // Shows progress from now on when asked for (--progress) or when standard error is a terminal,
    // never when told to be quiet (--quiet); true when it is shown.
    bool start(bool asked, bool quiet);
    void folder();
    void page(size_t items);
    // A transfer begins with done bytes already there (a resumed file's): its rate counts from here.
    void begin_bytes(int64_t done);
    void bytes(int64_t done, int64_t total);
    void clear();

private:
    void draw(const std::string &line);
    std::mutex m_;
    bool on_ = false, tty_ = false, drawn_ = false;
    long folders_ = 0, pages_ = 0, items_ = 0;
    int64_t last_bytes_step_ = -1;
    int64_t bytes_from_ = 0;
    std::chrono::steady_clock::time_point bytes_since_;
};

Progress &progress();

} // namespace trovik

#endif
