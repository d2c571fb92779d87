/*
 * Builds the host's messages and writes them to the terminal. report, print and print_json first
 * clear the progress line, then mask secrets, then neutralise controls, so output does not run
 * into a half-drawn line. The shared Progress object keeps counters and drawing state under one
 * mutex and stays silent until start switches it on; transfer_line gives it the text for byte
 * transfers.
 */
#include "base/console.h"

#include "base/safe_text.h"
#include "base/secrets.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace trovik {

namespace {

const char *sentence(int status)
{
    switch (status) {
    case ZOREL_E_CONFIG: return "the settings were rejected";
    case ZOREL_E_AUTH: return "authentication failed (bad client or secret, or a revoked refresh token: "
                              "run trovik login again)";
    case ZOREL_E_NOTFOUND: return "no such file or folder";
    case ZOREL_E_RATE: return "the service is throttling requests; try again later";
    case ZOREL_E_NETWORK: return "the service could not be reached";
    case ZOREL_E_PROTOCOL: return "the service sent an answer that cannot be read";
    case ZOREL_E_NOTSUPPORTED: return "not supported";
    case ZOREL_E_BUFFER: return "the answer is too large";
    case ZOREL_E_REFUSED_WRITE: return "the drive is read-only";
    default: return "failed";
    }
}

} // namespace

std::string failure_text(const std::string &subject, const Answer &a, bool verbose)
{
    std::string text = subject.empty() ? sentence(a.status) : subject + ": " + sentence(a.status);
    // Settings and network failures need their detail to be acted on; the rest say it with --verbose.
    bool detail = verbose || a.status == ZOREL_E_CONFIG || a.status == ZOREL_E_NETWORK;
    if (detail && !a.error.empty())
        text += verbose ? "\n  " + a.error : ": " + a.error;
    return text;
}

void report(const std::string &command, const std::string &text)
{
    progress().clear();
    // The newline is added after the clean-up, which therefore cannot alter it.
    std::string line = console_text(secrets().mask("trovik: " + command + (text.empty() ? "" : ": " + text))) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void warn(const std::string &text)
{
    report("warning", text);
}

bool print(const std::string &text)
{
    progress().clear();
    std::string m = console_text(secrets().mask(text));
    return std::fwrite(m.data(), 1, m.size(), stdout) == m.size();
}

bool print_json(const std::string &json)
{
    progress().clear();
    std::string m = console_json_text(secrets().mask(json));
    return std::fwrite(m.data(), 1, m.size(), stdout) == m.size();
}

std::string human_size(int64_t n)
{
    if (n < 0)
        return "-";
    if (n < 1024)
        return std::to_string(n) + " B";
    const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    // Starts at -1 because the first division selects KiB. Sizes under 1024 have returned already,
    // so the loop runs at least once and units[u] is valid; u < 4 stops it at PiB.
    int u = -1;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        u++;
    }
    char buf[32];
    // One decimal below 10, none from there on: 1536 gives "1.5 KiB", 20480 gives "20 KiB".
    std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

namespace {

// "42 s", "3 min 05 s", "2 h 10 min".
std::string duration_text(int64_t s)
{
    // Hours drop the seconds: 7800 s gives 7800 / 3600 = 2 and 7800 / 60 % 60 = 10, so "2 h 10
    // min".
    char buf[48];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lld min %02lld s", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld h %02lld min", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60));
    return buf;
}

} // namespace

// With 50 of 100 MiB done, of which 20 MiB moved in 10 s, the rate is 2 MiB/s and the line ends
// "(50%), 2.0 MiB/s, 25 s left". moved is separate from done so that the bytes a resumed file
// already had do not inflate the rate.
std::string transfer_line(int64_t done, int64_t total, int64_t moved, double seconds)
{
    std::string line = "trovik: " + human_size(done);
    if (total > 0)
        line += " of " + human_size(total) + " (" + std::to_string(done * 100 / total) + "%)";
    // Also keeps the divisions below from a zero divisor.
    if (moved <= 0 || seconds <= 0)
        return line;
    double rate = static_cast<double>(moved) / seconds;
    line += ", " + human_size(static_cast<int64_t>(rate)) + "/s";
    if (total > done)
        line += ", " + duration_text(static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5)) + " left";
    return line;
}

bool Progress::start(bool asked, bool quiet)
{
    std::lock_guard<std::mutex> g(m_);
    tty_ = isatty(STDERR_FILENO) != 0;
    // quiet overrides an explicit request.
    on_ = !quiet && (asked || tty_);
    bytes_from_ = 0;
    bytes_since_ = std::chrono::steady_clock::now();
    return on_;
}

void Progress::begin_bytes(int64_t done)
{
    std::lock_guard<std::mutex> g(m_);
    bytes_from_ = done;
    bytes_since_ = std::chrono::steady_clock::now();
}

// The caller must hold m_; locking it again here would deadlock. On a terminal the line is erased
// and rewritten without a newline, so the next draw replaces it.
void Progress::draw(const std::string &line)
{
    if (!on_)
        return;
    if (tty_)
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

// Only counts; the new number shows with the next page.
void Progress::folder()
{
    std::lock_guard<std::mutex> g(m_);
    folders_++;
}

void Progress::page(size_t items)
{
    std::lock_guard<std::mutex> g(m_);
    pages_++;
    items_ += static_cast<long>(items);
    draw("trovik: " + std::to_string(folders_) + " folder(s), " + std::to_string(pages_) + " page(s), " +
         std::to_string(items_) + " item(s)");
}

void Progress::bytes(int64_t done, int64_t total)
{
    std::lock_guard<std::mutex> g(m_);
    // A log gets a line per tenth; a terminal every MiB.
    int64_t step = tty_ ? done >> 20 : (total > 0 ? done * 10 / total : done >> 26);
    // Skips calls within the same step: in a log with a total of 1000, 150 and 180 both fall in
    // step 1, so the second draws nothing. Without a total a log step is 64 MiB. The end of a
    // transfer is drawn even if its step is not new.
    if (step == last_bytes_step_ && done != total)
        return;
    last_bytes_step_ = step;
    std::chrono::duration<double> since = std::chrono::steady_clock::now() - bytes_since_;
    draw(transfer_line(done, total, done - bytes_from_, since.count()));
}

void Progress::clear()
{
    std::lock_guard<std::mutex> g(m_);
    if (on_ && tty_ && drawn_)
        std::fprintf(stderr, "\r\033[K");
    // Reset so that a second clear does not erase text printed since.
    drawn_ = false;
}

Progress &progress()
{
    static Progress p;
    return p;
}

} // namespace trovik
