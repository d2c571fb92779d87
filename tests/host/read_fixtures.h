// Fixtures of the read path's host tests: the Graph emulator and the range server as child
// processes on loopback, a drive over the real library, a drive that answers one fixed stream
// answer, files of known bytes, and small HTTP helpers.
#ifndef TROVIK_TESTS_HOST_READ_FIXTURES_H
#define TROVIK_TESTS_HOST_READ_FIXTURES_H

#include "drive/drive.h"
#include "drive/library.h"
#include "transport/transport.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace trovik::test {

// A folder that is removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The byte at offset i of every test file: a pattern no shifted copy of itself matches.
char pattern_byte(int64_t i);
// Writes a file of size bytes of the pattern (folders made as needed).
void write_pattern_file(const std::string &path, int64_t size);
std::string pattern(int64_t offset, size_t len);

// A child process whose first line on standard output says "listening on ..."; stopped at the end.
class ChildServer {
public:
    explicit ChildServer(std::vector<std::string> argv);
    ~ChildServer();
    // What followed "listening on " on its first line (the emulator's base URL, the fixture's port).
    const std::string &listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    std::string listening_;
};

// The Graph emulator serving root, with a settings file for its account.
class Emulator {
public:
    Emulator(const std::string &root, const std::string &settings_file, std::vector<std::string> extra = {});
    const std::string &base() const { return base_; }
    // The downloads the emulator answered, in order: their status and the fault that shaped one.
    struct Download {
        long status;
        std::string fault;
    };
    std::vector<Download> downloads();
    // Arms a fault (a JSON object, as POST /_emulator/faults takes it).
    void arm(const std::string &fault_json);

private:
    std::unique_ptr<ChildServer> proc_;
    std::string base_;
};

// The range server fixture (tests/host/range_server.py) serving one file.
class RangeServer {
public:
    RangeServer(const std::string &file, std::vector<std::string> options = {});
    std::string url() const { return "http://127.0.0.1:" + port_ + "/file?tempauth=secret-of-the-test"; }
    struct Seen {
        std::string range;
        long status;
        int64_t sent;
    };
    std::vector<Seen> log();

private:
    std::unique_ptr<ChildServer> proc_;
    std::string port_;
};

// The drive through the real library and the host transport, against an emulator.
class LibraryDrive : public Drive {
public:
    LibraryDrive(const std::string &base, const std::string &settings_file);
    Answer list(const EntryRef &folder) override;
    Answer stream_url(const EntryRef &entry) override;
    std::string mask(std::string_view text) const override { return std::string(text); }
    const TransportOptions &net() const override { return net_; }
    std::atomic<int> stream_calls{0};

private:
    Library lib_;
    TransportOptions net_;
    std::unique_ptr<Transport> transport_;
    std::string settings_;
};

// A drive whose every stream answer is {"url": url, "size": size}, or a failure.
class FixedDrive : public Drive {
public:
    FixedDrive(std::string url, int64_t size) : url_(std::move(url)), size_(size) {}
    Answer list(const EntryRef &) override { return {ZOREL_E_NOTSUPPORTED, "", "no listings"}; }
    Answer stream_url(const EntryRef &entry) override;
    std::string mask(std::string_view text) const override { return std::string(text); }
    const TransportOptions &net() const override { return net_; }
    std::atomic<int> stream_calls{0};
    std::atomic<int> fail_status{ZOREL_OK}; // answered instead of the URL when set

private:
    std::string url_;
    int64_t size_;
    TransportOptions net_;
};

// A GET of url on loopback: the body, status in *status.
std::string http_get(const std::string &url, long *status = nullptr);
void http_post(const std::string &url, const std::string &body);

} // namespace trovik::test

#endif
