// Every secret the run knows of (client secret, refresh and access tokens), and the mask that
// anything printed, logged or served passes through first. A secret is masked in its raw form and
// in the forms a request or an echoing server writes it: percent-encoded and form-encoded.
#ifndef TROVIK_TOOL_SECRETS_H
#define TROVIK_TOOL_SECRETS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trovik {

class Secrets {
public:
    // A text masked as mask() masks it whole, taken and passed on in pieces: only the bytes that a
    // secret could still span are held back, so a listing of any size is written as it is read.
    class Stream {
    public:
        using Sink = std::function<void(std::string_view)>;
        void write(std::string_view piece);
        // The end of the text: what was held back goes out, its last line checked as every line is.
        void finish();

    private:
        friend class Secrets;
        Stream(std::vector<std::string> forms, std::atomic<uint64_t> &scanned, Sink out);
        size_t mask_safe_prefix(std::string_view in);
        void mask_forms(std::string_view text);
        void take_lines(std::string_view text);
        void mask_line_head();
        size_t find(std::string_view in, size_t from, std::string_view what);

        std::vector<std::string> forms_; // longest first
        size_t longest_ = 0;
        std::atomic<uint64_t> &scanned_;
        Sink out_;
        std::string pending_; // input not yet masked
        size_t next_try_;     // the size of pending_ at which a cut is tried next
        std::string line_;    // the tail of the current line, held back for the head rule
    };

    // Texts shorter than 4 bytes are not taken: masking them would garble ordinary words.
    void add(std::string_view secret);
    std::string mask(std::string_view text) const;
    Stream stream(Stream::Sink out) const;

    // Bytes the mask has searched through so far: tests hold its work linear in the text with it.
    uint64_t scanned() const { return scanned_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex lock_;
    std::set<std::string> forms_;
    mutable std::atomic<uint64_t> scanned_{0};
};

// The process's one set of secrets.
Secrets &secrets();

// Keeps secrets out of core dumps and away from other processes of the user: the process is made
// non-dumpable (no core file, no ptrace attach by the user's other processes).
void protect_process_memory();

} // namespace trovik

#endif
