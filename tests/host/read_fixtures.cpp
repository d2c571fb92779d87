/*
 * Starts the emulator and the range server as child processes, learns from a line of their output
 * where they listen, and talks to them over loopback HTTP. ChildServer owns the process; Emulator
 * and RangeServer put its command line together, keep the announced address and build their
 * control URLs from it. Their request logs come back as JSON through http_get, so a test can
 * compare what a reader returned with what was asked upstream. The byte pattern lets a test
 * compute the expected content of a range without opening the file.
 */
#include "read_fixtures.h"

#include "base/json_util.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace trovik::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // mkdtemp fills in the X's in place, so the template must be a writable array; the result
    // points into it and is copied to path_ before the array goes away.
    char tmpl[] = "/tmp/trovik-read-XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (!made)
        throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir()
{
    // The error_code overload reports a failure instead of throwing, and a throw out of a
    // destructor would end the test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

char pattern_byte(int64_t i)
{
    // Mixes the block number in, so that equal offsets within different blocks differ.
    const uint64_t x = static_cast<uint64_t>(i) * 2654435761u + (static_cast<uint64_t>(i) >> 12) * 40503u;
    // Folds two bit ranges of x into one byte: offset 0 gives 0x00, and offset 1 gives x =
    // 0x9E3779B1, hence 0xBB ^ 0x36 = 0x8D.
    return static_cast<char>((x >> 13) ^ (x >> 3));
}

// Depends on the absolute offset alone, so pattern(10, 10) equals bytes 10 to 19 of a file from
// write_pattern_file.
std::string pattern(int64_t offset, size_t len)
{
    std::string s(len, '\0');
    for (size_t k = 0; k < len; k++)
        s[k] = pattern_byte(offset + static_cast<int64_t>(k));
    return s;
}

void write_pattern_file(const std::string &path, int64_t size)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    constexpr int64_t kBlock = 1 << 20;
    // Holds at most 1 MiB in memory; the last block is shorter, so 2.5 MiB goes out as 1, 1 and
    // 0.5 MiB, and size 0 leaves an empty file.
    for (int64_t at = 0; at < size; at += kBlock) {
        const std::string block = pattern(at, static_cast<size_t>(std::min(kBlock, size - at)));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

ChildServer::ChildServer(std::vector<std::string> argv)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char *> args; // made before the fork: the child only calls what is safe there
    for (std::string &a : argv)
        args.push_back(a.data());
    // execvp needs the null at the end. The other pointers lead into argv's own strings, which
    // live until the constructor returns.
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        // Tracebacks of connections the tests cut on purpose are noise.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(fds[0]);
        close(fds[1]);
        execvp(args[0], args.data());
        // Reached when execvp fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process; the parent then sees the pipe close.
        _exit(127);
    }
    // With the parent's copy of the write end open, read would not report end of file when the
    // child dies, and the loop would run to its deadline.
    close(fds[1]);
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The line may arrive in pieces, so reads are joined until a newline. Polling for 200 ms at a
    // time keeps the 15 second limit in force while the child is silent.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) <= 0)
            continue;
        char c[256];
        const ssize_t n = ::read(fds[0], c, sizeof c);
        if (n <= 0)
            break;
        line.append(c, static_cast<size_t>(n));
    }
    close(fds[0]);
    const size_t at = line.find("listening on ");
    if (at == std::string::npos) {
        // The destructor does not run for an object whose constructor throws, so the child is
        // stopped and reaped here.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the server did not start: " + line);
    }
    // 13 is the length of "listening on "; from "listening on 41873 ..." the two steps leave
    // "41873".
    listening_ = line.substr(at + 13);
    listening_ = listening_.substr(0, listening_.find_first_of(" \n"));
}

ChildServer::~ChildServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

Emulator::Emulator(const std::string &root, const std::string &settings_file, std::vector<std::string> extra)
{
    std::vector<std::string> argv{"python3", TROVIK_EMULATOR_PY, "--root", root, "--port", "0", "--no-rotate",
                                  "--write-settings", settings_file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<ChildServer>(argv);
    base_ = proc_->listening();
}

std::vector<Emulator::Download> Emulator::downloads()
{
    JsonDoc doc(http_get(base_ + "/_emulator/requests"));
    std::vector<Download> out;
    size_t i, n;
    yyjson_val *e;
    // The loop runs zero times when the root is not an array. The rows own their strings and so
    // outlive doc.
    yyjson_arr_foreach(doc.root(), i, n, e)
    {
        if (json_str(e, "kind").value_or("") == "download")
            out.push_back({static_cast<long>(json_int(e, "status", 0)), json_str(e, "fault").value_or("")});
    }
    return out;
}

void Emulator::arm(const std::string &fault_json)
{
    http_post(base_ + "/_emulator/faults", fault_json);
}

RangeServer::RangeServer(const std::string &file, std::vector<std::string> options)
{
    std::vector<std::string> argv{"python3", fs::path(__FILE__).parent_path() / "range_server.py", "--file", file};
    argv.insert(argv.end(), options.begin(), options.end());
    proc_ = std::make_unique<ChildServer>(argv);
    port_ = proc_->listening();
}

std::vector<RangeServer::Seen> RangeServer::log()
{
    JsonDoc doc(http_get("http://127.0.0.1:" + port_ + "/_log"));
    std::vector<Seen> out;
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(doc.root(), i, n, e)
    {
        out.push_back({json_str(e, "range").value_or(""), static_cast<long>(json_int(e, "status", 0)),
                       json_int(e, "sent", 0)});
    }
    return out;
}

LibraryDrive::LibraryDrive(const std::string &base, const std::string &settings_file)
{
    std::string err;
    if (!lib_.load(TROVIK_SHARED_LIB, err))
        throw std::runtime_error(err);
    TransportOptions to;
    to.rewrites = {{kGraphRoot, base + "/v1.0"}, {kTokenUrl, base + "/common/oauth2/v2.0/token"}};
    transport_ = std::make_unique<Transport>(to);
    if (!lib_.install(transport_->io(), true, err))
        throw std::runtime_error(err);
    // Read once, here, so an Emulator given the same settings_file has to be running by then.
    std::ifstream in(settings_file);
    std::stringstream text;
    text << in.rdbuf();
    settings_ = text.str();
}

Answer LibraryDrive::list(const EntryRef &folder)
{
    return lib_.list(settings_, folder.library_text());
}

Answer LibraryDrive::stream_url(const EntryRef &entry)
{
    // Counted before the call, so failed asks count too. Unlike in list, the entry's text is
    // passed on as a quoted JSON string.
    stream_calls++;
    return lib_.stream_url(settings_, json_quote(entry.library_text()));
}

Answer FixedDrive::stream_url(const EntryRef &)
{
    stream_calls++;
    if (fail_status != ZOREL_OK)
        return {fail_status, "", "the item is gone"};
    return {ZOREL_OK, "{\"url\":" + json_quote(url_) + ",\"size\":" + std::to_string(size_) + ",\"range\":true}", ""};
}

namespace {

size_t append(char *p, size_t size, size_t n, void *ud)
{
    static_cast<std::string *>(ud)->append(p, size * n);
    // Any other count would make curl abort the transfer with a write error.
    return size * n;
}

std::string exchange(const std::string &url, const std::string *post, long *status)
{
    CURL *h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps proxy variables in the environment from diverting the loopback requests.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // This option also turns the request into a POST. curl keeps the pointer without copying, so
    // *post has to live until the transfer is done.
    if (post)
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->c_str());
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(h);
    // Covers the transfer itself: a 404 still counts as CURLE_OK here, so callers that care about
    // the status have to check it.
    EXPECT_EQ(rc, CURLE_OK) << url;
    if (status)
        *status = code;
    return body;
}

} // namespace

std::string http_get(const std::string &url, long *status)
{
    return exchange(url, nullptr, status);
}

void http_post(const std::string &url, const std::string &body)
{
    long status = 0;
    exchange(url, &body, &status);
    EXPECT_EQ(status, 200) << body;
}

} // namespace trovik::test
