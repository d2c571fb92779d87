// The shared settings file: reading and its errors, write-backs of rotated refresh tokens under
// the lock (never over a newer token, through links, with room reserved before the grant, with a
// recovery file when the write fails), and many processes and threads on one file.
#include "account/account.h"

#include "base/json_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using trovik::Account;

namespace {

// A file that cannot be opened reads as an empty string, so a log that no grant has written yet
// counts zero lines in the kill test, and a caller cannot tell an absent file from an empty one.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of its statement, so the text is on the file before
// chmod runs. An existing file is rewritten in place and keeps its inode; chmod then sets the mode
// whatever the umask or the earlier mode was.
void write_text(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// The key picks the runtime type as well: "RefreshToken" gives ONEDRIVEB, any other key ONEDRIVE,
// so the two spellings are tested in documents that agree with themselves.
std::string account_text(const std::string &token, const std::string &key = "refresh_token")
{
    return trovik::settings_document(
        {{"RuntimeType", key == "RefreshToken" ? "ONEDRIVEB" : "ONEDRIVE"}, {"ClientId", "client-1"},
         {"ClientSecret", "secret-of-the-client"}, {key, token}});
}

// An absent member and an empty one both come back as "", which is how the tables below say that a
// key must not have been added.
std::string member(const std::string &text, const char *key)
{
    trovik::JsonDoc doc(text);
    return trovik::json_str(doc.root(), key).value_or("");
}

// refresh_token takes precedence and RefreshToken is read only when the first is absent or empty.
// A document with both keys therefore shows one of them here; a test that cares about both has to
// call member for each.
std::string token_in(const std::string &text)
{
    std::string t = member(text, "refresh_token");
    return t.empty() ? member(text, "RefreshToken") : t;
}

// The mask drops the file type and keeps the permission bits with set-id and sticky. stat follows
// links, so the mode is that of the target, and 0 stands for a path that cannot be examined.
mode_t mode_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file renamed over the path brings its own inode, while a write in place keeps the old one. Old
// and new file exist side by side until the rename, so their numbers differ and a changed number
// proves a replacement.
ino_t inode_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Files named like the write-back's temporary files beside target.
int temp_files_beside(const std::string &target)
{
    int n = 0;
    // rfind with position 0 matches at the start of the name only, so the comparison is a prefix
    // test that adds 0 or 1. Beside settings.json, a name starting settings.json.tmp. counts and
    // settings.json.lock does not.
    for (const auto &e : fs::directory_iterator(fs::path(target).parent_path()))
        n += e.path().filename().string().rfind(fs::path(target).filename().string() + ".tmp.", 0) == 0;
    return n;
}

// A grant's enter with the token the library would present; the token enter left is returned in sent.
bool enter(Account &account, const std::string &presented, std::string &err, std::string *sent = nullptr)
{
    // enter takes the token by reference and may replace it with a newer one from the file, so it
    // works on a copy and the caller's presented token stays as it was.
    std::string token = presented;
    bool ok = account.enter(token, err);
    if (sent)
        *sent = token;
    return ok;
}

// Collects an account's warnings.
struct Warnings {
    std::mutex m;
    std::vector<std::string> lines;
    std::function<void(const std::string &)> sink()
    {
        // The lambda keeps a pointer to this object, so the Warnings must outlive the Account that
        // holds the sink. The fixture's member does, and a local one has to be declared before its
        // Account.
        return [this](const std::string &w) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(w);
        };
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return lines.size();
    }
};

// A token endpoint shared by processes: with revoke, only the live token grants and the grant
// replaces it (as the emulator does); without, every grant succeeds. Each successful grant appends
// "presented rotated" to the log in one write.
struct Endpoint {
    std::string live, log;
    bool revoke = true;

    std::string grant(const std::string &presented) const
    {
        // The exclusive lock on the live file makes compare, replace and log one step among all
        // processes, so the order of the log lines is the order of the grants. It goes with the
        // descriptor, also when the process is killed.
        int fd = open(live.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        flock(fd, LOCK_EX);
        char buf[256];
        ssize_t n = pread(fd, buf, sizeof buf, 0);
        std::string current(buf, n > 0 ? static_cast<size_t>(n) : 0);
        std::string next;
        // An empty result is the refusal: next stays empty when the presented token is not the
        // live one, and callers hand that empty string on to leave.
        if (!revoke || current == presented) {
            // The generator is seeded at the first grant in a process, and the tests grant only in
            // forked children, so each child seeds its own. The process id in the token keeps two
            // children apart even if their numbers met.
            static std::mt19937_64 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
            next = "tok-" + std::to_string(getpid()) + "-" + std::to_string(rng());
            // The truncation removes the tail of a longer predecessor: tok-12-999 written over
            // tok-12-12345 would otherwise read as tok-12-99945, and no client could present that
            // token.
            if (pwrite(fd, next.data(), next.size(), 0) < 0 || ftruncate(fd, static_cast<off_t>(next.size())) != 0)
                next.clear();
            std::string line = presented + " " + next + "\n";
            int lfd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            // The line is written before the token is returned. A process killed earlier has not
            // passed the new token to its account, so a token that reaches the settings file
            // always has its line in the log.
            if (write(lfd, line.data(), line.size()) != ssize_t(line.size()))
                next.clear();
            close(lfd);
        }
        close(fd);
        return next;
    }
};

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/account-test-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/settings.json";
        state = dir + "/state";
        // Recovery files go under the state folder, so pointing XDG_STATE_HOME into the test's own
        // tree keeps them out of the user's home and lets TearDown remove them. The folder is not
        // created here.
        setenv("XDG_STATE_HOME", state.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        // Owner rights are added back to the test folder first, as a folder without write
        // permission cannot be emptied. The error_code forms keep a failed cleanup from throwing
        // out of TearDown.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }

    std::string dir, path, state;
    Warnings warnings;
};

// ---- reading ------------------------------------------------------------------------------------

TEST_F(AccountTest, SyntaxErrorsNameLineAndColumn)
{
    // The expected place is where the parser stops. In the second case the line has two spaces,
    // the quoted ClientSecret in columns 3 to 16 and a space, so the string found in place of the
    // colon starts at column 18. An input that ends too early is reported one past its last
    // character: 16 characters give column 17.
    struct Case {
        std::string text, where;
    } cases[] = {
        {"", ":1:1: "},
        {"{\n  \"ClientId\": \"a\",\n  \"ClientSecret\" \"b\"\n}\n", ":3:18: "},
        {"{\"Path\": \"/Musik/Übersicht\", x}", ":1:30: "}, // columns count characters, not bytes
        {"{\"ClientId\": \"a\"", ":1:17: "},
        {"{}\n}", ":2:1: "},
        {"[1, 2]", ":1:1: the settings are not a JSON object"},
    };
    for (const Case &c : cases) {
        write_text(path, c.text);
        Account account(path, warnings.sink());
        std::string err;
        EXPECT_FALSE(account.load(err)) << c.text;
        // Position 0 makes this a prefix test: the message must begin with the path followed by
        // line and column, and the parser's own wording after it is left open.
        EXPECT_EQ(err.rfind(path + c.where, 0), 0u) << c.text << " -> " << err;
    }
}

TEST_F(AccountTest, RefusesWhatIsNoRegularFileWithoutBlocking)
{
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    fs::create_directory(dir + "/folder");
    for (const std::string &p : {dir + "/fifo", dir + "/folder", std::string("/dev/null")}) {
        Account account(p, warnings.sink());
        std::string err;
        // Opening a FIFO for reading normally waits for a writer, so load runs on another thread
        // and the test can give up after five seconds. The future of std::async waits in its
        // destructor, hence a stuck load has to be released before the test may return.
        auto done = std::async(std::launch::async, [&] { return account.load(err); });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            int unblock = open(p.c_str(), O_WRONLY | O_NONBLOCK); // lets a blocked reader go
            done.wait();
            close(unblock);
            FAIL() << "load blocked on " << p;
        }
        EXPECT_FALSE(done.get());
        EXPECT_NE(err.find(p + " is not a regular file"), std::string::npos) << err;
    }
}

TEST_F(AccountTest, LooseModeWarnsOnceBeforeAnyWrite)
{
    write_text(path, account_text("t1"), 0644);
    Account account(path, warnings.sink());
    std::string err;
    ASSERT_TRUE(account.load(err)) << err;
    ASSERT_EQ(warnings.count(), 1u);
    EXPECT_NE(warnings.lines[0].find("readable by group or others"), std::string::npos);
    // The write-back replaces the loose file by a private one. The load after it must add no
    // second warning, and the mode is 0600 although the file began as 0644.
    ASSERT_TRUE(account.store_refresh_token("t1", "t2", err)) << err;
    ASSERT_TRUE(account.load(err)) << err;
    EXPECT_EQ(warnings.count(), 1u);
    EXPECT_EQ(mode_of(path), 0600u);
}

// ---- write-backs --------------------------------------------------------------------------------

TEST_F(AccountTest, RotationIsStoredOnlyOverTheTokenPresented)
{
    // An empty expected value means that the key must be absent from the result, and rewritten
    // tells whether the path must have got a new inode. Rows with false also prove that a
    // write-back with nothing to store leaves the file itself alone.
    struct Case {
        const char *name;
        std::string file;
        std::string presented, rotated;
        std::string want_refresh_token, want_RefreshToken;
        bool rewritten;
    } cases[] = {
        {"presented on disk", account_text("t1"), "t1", "t2", "t2", "", true},
        {"already stored", account_text("t2"), "t1", "t2", "t2", "", false},
        {"newer on disk", account_text("t9"), "t1", "t2", "t9", "", false},
        {"key of the file", account_text("t1", "RefreshToken"), "t1", "t2", "", "t2", true},
        {"both keys", "{\"refresh_token\":\"t1\",\"RefreshToken\":\"t1\"}", "t1", "t2", "t2", "t2", true},
        {"none: by runtime type", "{\"RuntimeType\":\"ONEDRIVEB\"}", "t1", "t2", "", "t2", true},
    };
    for (const Case &c : cases) {
        write_text(path, c.file);
        Account account(path, warnings.sink());
        std::string err;
        ASSERT_TRUE(account.load(err)) << err;
        ino_t before = inode_of(path);
        // Success is expected in every row, also where nothing is written. With t9 on disk, t1
        // presented and t2 rotated, the file's token is neither of the two, so it is taken as
        // newer and kept, and that is not an error.
        ASSERT_TRUE(account.store_refresh_token(c.presented, c.rotated, err)) << err;
        std::string now = read_text(path);
        EXPECT_EQ(member(now, "refresh_token"), c.want_refresh_token) << c.name;
        EXPECT_EQ(member(now, "RefreshToken"), c.want_RefreshToken) << c.name;
        EXPECT_EQ(inode_of(path) != before, c.rewritten) << c.name;
        EXPECT_EQ(temp_files_beside(path), 0) << c.name;
        EXPECT_EQ(mode_of(path + ".lock"), 0600u) << c.name;
        EXPECT_FALSE(account.writeback_failed()) << c.name;
    }
    EXPECT_EQ(warnings.count(), 0u);
}

TEST_F(AccountTest, AnotherProcessRotationIsSeenAndPresented)
{
    write_text(path, account_text("t1"));
    // Two Account objects on one path stand for two processes: they share nothing but the file and
    // its lock, so what one stores reaches the other only through the disk.
    Account serve(path, warnings.sink()), other(path, warnings.sink());
    std::string err, sent;
    ASSERT_TRUE(serve.load(err) && other.load(err)) << err;
    ASSERT_EQ(token_in(serve.settings()), "t1");
    ASSERT_TRUE(other.store_refresh_token("t1", "t2", err)) << err;
    EXPECT_EQ(token_in(serve.settings()), "t2");

    // The server's library still holds t1: its grant presents t2, which the file holds by then.
    ASSERT_TRUE(enter(serve, "t1", err, &sent)) << err;
    EXPECT_EQ(sent, "t2");
    // leave gets the token that enter put in sent, t2, and not the t1 the caller began with. A
    // rotation is stored only over the token it was granted for, and by now the file holds t2.
    serve.leave(sent, "t3");
    EXPECT_EQ(token_in(read_text(path)), "t3");
    EXPECT_FALSE(serve.newer_token_on_disk());
    EXPECT_EQ(token_in(other.settings()), "t3");

    // A validation that reports a rotation of t1 (a service that did not revoke it) leaves t3.
    ASSERT_TRUE(other.store_refresh_token("t1", "t9", err)) << err;
    EXPECT_EQ(token_in(read_text(path)), "t3");
    // Tokens already rotated away must stay in the list together with the current one, since t1
    // and t2 can still turn up in a text that has to be searched for secrets.
    auto secrets = serve.secrets();
    for (const char *s : {"secret-of-the-client", "t1", "t2", "t3"})
        EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;
}

TEST_F(AccountTest, SymbolicLinkIsWrittenThrough)
{
    fs::create_directory(dir + "/real");
    const std::string target = dir + "/real/account.json";
    write_text(target, account_text("t1"));
    fs::create_symlink(target, path);
    Account account(path, warnings.sink());
    std::string err;
    ASSERT_TRUE(account.load(err)) << err;
    // Both ways of writing go through the link: a grant's enter and leave, and then a single
    // member. A rename onto the link's own path would turn it into a regular file and leave the
    // target with t1.
    ASSERT_TRUE(enter(account, "t1", err)) << err;
    account.leave("t1", "t2");
    ASSERT_TRUE(account.store_member("ID", "id-2", err)) << err;
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), target);
    EXPECT_EQ(token_in(read_text(target)), "t2");
    EXPECT_EQ(member(read_text(target), "ID"), "id-2");
    EXPECT_EQ(mode_of(target), 0600u);
    // The lock file lies beside the target, so processes that reach the same settings by different
    // links wait for the same lock.
    EXPECT_TRUE(fs::exists(target + ".lock"));
    EXPECT_EQ(temp_files_beside(target), 0);
}

// Runs fn in a child process without the power to ignore permissions (root drops to nobody);
// returns the child's exit status. The child must not use gtest assertions.
int as_unprivileged(const std::string &tree, const std::function<int()> &fn)
{
    // The drop to another user cannot be undone, so it happens in a child. The tree is handed over
    // first and the user id changes last, because groups and group id can no longer be changed
    // without root. _exit keeps the child from running the parent's test framework to its end.
    pid_t pid = fork();
    if (pid == 0) {
        if (getuid() == 0) {
            for (const auto &e : fs::recursive_directory_iterator(tree))
                (void)!lchown(e.path().c_str(), 65534, 65534);
            (void)!chown(tree.c_str(), 65534, 65534);
            (void)!chmod(fs::path(tree).parent_path().c_str(), 0711);
            (void)!setgroups(0, nullptr); // not allowed in every user namespace; the user is what counts
            (void)!setgid(65534);
            // A child still running as root would ignore the permissions under test and could pass
            // for the wrong reason, so this failure ends it with 99. A child that did not exit by
            // itself is reported as 100.
            if (setuid(65534) != 0)
                _exit(99);
        }
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(AccountTest, UnwritableFolderFailsEnterBeforeTheGrant)
{
    const std::string folder = dir + "/ro";
    const std::string file = folder + "/settings.json";
    // The two rounds stop enter at different steps. Without a lock file it cannot create one in
    // the read-only folder; with one already there it gets the lock and fails at the temporary
    // file. The expected message names the step.
    for (bool lock_file_exists : {false, true}) {
        fs::remove_all(folder);
        fs::create_directory(folder);
        write_text(file, account_text("t1"));
        if (lock_file_exists)
            write_text(file + ".lock", "");
        // The child cannot use assertions, so its exit status names the step that went wrong: 10
        // for chmod, 11 for load, 12 when enter succeeded, 13 for a message without the expected
        // words.
        int rc = as_unprivileged(folder, [&] {
            if (chmod(folder.c_str(), 0500) != 0)
                return 10;
            Account account(file, [](const std::string &) {});
            std::string err;
            if (!account.load(err))
                return 11;
            if (enter(account, "t1", err))
                return 12;
            bool told = err.find("grant was not sent") != std::string::npos &&
                        err.find(lock_file_exists ? "temporary file beside " + file : "lock file " + file + ".lock") !=
                            std::string::npos;
            return told ? 0 : 13;
        });
        EXPECT_EQ(rc, 0) << "lock file exists: " << lock_file_exists;
        // The folder needs its write permission back before the next round can remove it.
        chmod(folder.c_str(), 0700);
        EXPECT_EQ(token_in(read_text(file)), "t1");
    }
}

TEST_F(AccountTest, FullDiskFailsEnterBeforeTheGrant)
{
    const std::string mnt = dir + "/small";
    fs::create_directory(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    const std::string file = mnt + "/settings.json";
    write_text(file, account_text("t1"));
    {
        std::ofstream fill(mnt + "/filler", std::ios::binary);
        std::string block(4096, 'x');
        // The stream turns false at the first write that finds no space. The enclosing block
        // closes the file, so the file system is already full when the account starts.
        while (fill.write(block.data(), block.size()))
            ;
    }
    Account account(file, warnings.sink());
    std::string err;
    // Results are collected in variables and judged after the unmount. A failed ASSERT returns at
    // once, and a file system still mounted there would keep TearDown from removing the folder.
    bool loaded = account.load(err);
    bool entered = loaded && enter(account, "t1", err);
    std::string text = read_text(file);
    umount2(mnt.c_str(), MNT_DETACH);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(entered);
    EXPECT_NE(err.find("grant was not sent"), std::string::npos) << err;
    EXPECT_NE(err.find("No space left"), std::string::npos) << err;
    EXPECT_EQ(token_in(text), "t1");
}

// The size of the write-back's temporary file beside target (-1 when there is none).
off_t temp_file_size(const std::string &target)
{
    // Called between enter and leave, this sees the room that enter has reserved. The first match
    // is enough, as the lock allows one grant at a time on the file.
    for (const auto &e : fs::directory_iterator(fs::path(target).parent_path()))
        if (e.path().filename().string().rfind(fs::path(target).filename().string() + ".tmp.", 0) == 0)
            return static_cast<off_t>(e.file_size());
    return -1;
}

TEST_F(AccountTest, RoomReservedBeforeTheGrantIsWhatTheWriteNeeds)
{
    const std::string long_token(2000, 'a');
    struct Case {
        const char *name;
        std::string file, presented, rotated;
        bool fits; // the rotated token is not much longer than the one presented
    } cases[] = {
        {"short token", account_text("t1"), "t1", "t2", true},
        {"long token, the other key", account_text(long_token, "RefreshToken"), long_token, std::string(2000, 'b'),
         true},
        {"compact file, written pretty", "{\"refresh_token\":\"t1\",\"ClientId\":\"c\"}", "t1", "t2", true},
        {"rotated somewhat longer", account_text("t1"), "t1", std::string(600, 'r'), true},
        {"rotated far longer", account_text("t1"), "t1", std::string(8000, 'r'), false},
    };
    for (const Case &c : cases) {
        write_text(path, c.file);
        Account account(path, warnings.sink());
        std::string err;
        ASSERT_TRUE(account.load(err)) << err;
        ASSERT_TRUE(enter(account, c.presented, err)) << c.name << ": " << err;
        const off_t reserved = temp_file_size(path);
        account.leave(c.presented, c.rotated);
        const off_t written = static_cast<off_t>(fs::file_size(path));
        EXPECT_EQ(token_in(read_text(path)), c.rotated) << c.name;
        if (c.fits) {
            // The two bounds pin the reserve. If the file with t2 has S bytes, a 600 byte token
            // makes S + 598, which must still fit, while the reserve may not pass S + 2048. The
            // 8000 byte token needs S + 7998 and so lies beyond it.
            EXPECT_GE(reserved, written) << c.name;
            EXPECT_LE(reserved, written + 2048) << c.name;
        } else {
            EXPECT_LT(reserved, written) << c.name; // written all the same: the disk had room
        }
        EXPECT_EQ(temp_files_beside(path), 0) << c.name;
    }
    EXPECT_EQ(warnings.count(), 0u);
}

TEST_F(AccountTest, FullDiskKeepsARotatedTokenThatOutgrewTheRoom)
{
    const std::string mnt = dir + "/small";
    fs::create_directory(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    const std::string file = mnt + "/settings.json", filler = mnt + "/filler";
    write_text(file, account_text("t1"));
    {
        std::ofstream fill(filler, std::ios::binary);
        std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()))
            ;
    }
    // One page or two free: room for the settings with a token like the one presented, no more.
    fs::resize_file(filler, fs::file_size(filler) / 4096 * 4096 - 4096);
    const std::string rotated(8000, 'r');
    Account account(file, warnings.sink());
    std::string err;
    // enter must succeed on the nearly full disk, as a token of the presented length fits. Only
    // the 8000 byte token handed to leave outgrows the room.
    bool entered = account.load(err) && enter(account, "t1", err);
    if (entered)
        account.leave("t1", rotated);
    std::string text = read_text(file);
    umount2(mnt.c_str(), MNT_DETACH);
    ASSERT_TRUE(entered) << err;
    EXPECT_EQ(token_in(text), "t1");
    EXPECT_TRUE(account.writeback_failed());
    ASSERT_EQ(warnings.count(), 1u);
    const std::string &w = warnings.lines[0];
    size_t at = w.find("kept in ");
    ASSERT_NE(at, std::string::npos) << w;
    // The path starts 8 characters after the match, the length of "kept in ", and ends at the next
    // space, which works because the test's paths contain none. The recovery file is outside the
    // small file system and can be read after the unmount.
    EXPECT_EQ(token_in(read_text(w.substr(at + 8, w.find(' ', at + 8) - at - 8))), rotated);
}

// Sets or clears the immutable attribute of a folder; false when the file system or the process
// cannot.
bool set_immutable(const std::string &folder, bool on)
{
    // The current flags are read first and one bit is changed, so other attributes of the folder
    // survive. If reading fails, the second ioctl is skipped and errno still tells the caller why.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

TEST_F(AccountTest, FailedFinalWriteKeepsARecoveryFile)
{
    const std::string folder = dir + "/conf";
    const std::string file = folder + "/settings.json";
    fs::create_directory(folder);
    write_text(file, account_text("t1"));
    Account account(file, warnings.sink());
    std::string err;
    ASSERT_TRUE(account.load(err)) << err;
    // enter comes before the folder is made immutable, so the lock and the temporary file already
    // exist and the failure falls on the last step, after the grant, when the old token may be
    // worthless.
    ASSERT_TRUE(enter(account, "t1", err)) << err;
    if (!set_immutable(folder, true)) {
        std::string why = std::strerror(errno);
        account.leave("t1", "");
        GTEST_SKIP() << "cannot make a folder immutable here: " << why;
    }
    account.leave("t1", "t2"); // the rename into the immutable folder fails
    // The attribute is cleared before the first assertion, since an early return would otherwise
    // leave a folder that TearDown cannot delete.
    set_immutable(folder, false);
    ASSERT_EQ(warnings.count(), 1u);
    const std::string &w = warnings.lines[0];
    EXPECT_TRUE(account.writeback_failed());
    EXPECT_EQ(token_in(read_text(file)), "t1");

    size_t at = w.find("kept in ");
    ASSERT_NE(at, std::string::npos) << w;
    std::string kept = w.substr(at + 8, w.find(' ', at + 8) - at - 8);
    EXPECT_EQ(kept.rfind(state + "/trovik/", 0), 0u) << kept;
    EXPECT_EQ(mode_of(kept), 0600u);
    EXPECT_EQ(mode_of(state + "/trovik"), 0700u);
    EXPECT_EQ(token_in(read_text(kept)), "t2");
    EXPECT_EQ(member(read_text(kept), "ClientSecret"), "secret-of-the-client");

    // The command the message gives restores the account.
    size_t mv = w.find("mv '");
    // Everything from the command to the end of the message is given to the shell, so the command
    // has to stay the last thing in the warning and its paths have to be quoted.
    ASSERT_NE(mv, std::string::npos) << w;
    ASSERT_EQ(std::system(w.substr(mv).c_str()), 0) << w.substr(mv);
    EXPECT_EQ(token_in(read_text(file)), "t2");
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(AccountTest, BadFileMidRunKeepsTheLastGoodSettings)
{
    // Each entry damages the file in its own way after a good load. The truncated JSON has 20
    // characters, so its error is expected at column 21, just past the end.
    struct Case {
        const char *name;
        std::function<void(const std::string &)> spoil;
        const char *told;
    } cases[] = {
        {"invalid JSON", [](const std::string &p) { write_text(p, "{\"refresh_token\": \"t"); }, ":1:21: "},
        {"a folder",
         [](const std::string &p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "not a regular file"},
        {"a FIFO",
         [](const std::string &p) {
             fs::remove(p);
             mkfifo(p.c_str(), 0600);
         },
         "not a regular file"},
        {"removed", [](const std::string &p) { fs::remove(p); }, "cannot read settings file"},
    };
    for (const Case &c : cases) {
        fs::remove_all(path);
        write_text(path, account_text("t1"));
        Warnings seen;
        Account account(path, seen.sink());
        std::string err;
        ASSERT_TRUE(account.load(err)) << err;
        const std::string good = account.settings();
        c.spoil(path);
        // Three reads of the same bad file must return the last good settings and give one warning
        // between them, so that a program that reads often does not fill its log.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(account.settings(), good) << c.name;
        ASSERT_EQ(seen.count(), 1u) << c.name;
        EXPECT_NE(seen.lines[0].find(c.told), std::string::npos) << c.name << ": " << seen.lines[0];
        EXPECT_FALSE(account.newer_token_on_disk()) << c.name;

        // A write-back does not replace what is there; the new settings go to a recovery file.
        fs::file_status before = fs::symlink_status(path);
        // The file cannot be read, so nobody can tell whether it holds a newer token. The store
        // therefore fails, leaves the path as it is, and names the recovery file in err. Comparing
        // the file type covers the removed file too, whose type is not_found.
        EXPECT_FALSE(account.store_refresh_token("t1", "t2", err)) << c.name;
        EXPECT_EQ(fs::symlink_status(path).type(), before.type()) << c.name;
        size_t at = err.find("kept in ");
        ASSERT_NE(at, std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(token_in(read_text(err.substr(at + 8, err.find(' ', at + 8) - at - 8))), "t2") << c.name;
        EXPECT_NE(err.find("restore them with: mv "), std::string::npos) << err;

        // Good again: read again, and warned again the next time it goes bad.
        fs::remove_all(path);
        write_text(path, account_text("t5"));
        EXPECT_EQ(token_in(account.settings()), "t5") << c.name;
        write_text(path, "nonsense");
        account.settings();
        // The good read of t5 ended the first fault, so the same kind of fault counts as new: one
        // warning from before and one now.
        EXPECT_EQ(seen.count(), 2u) << c.name;
    }
}

TEST_F(AccountTest, NewerTokenOnDiskAfterAFailedGrant)
{
    write_text(path, account_text("t1"));
    Account account(path, warnings.sink()), other(path, warnings.sink());
    std::string err;
    ASSERT_TRUE(account.load(err) && other.load(err)) << err;
    account.settings();
    EXPECT_FALSE(account.newer_token_on_disk()); // nothing else happened
    ASSERT_TRUE(enter(account, "t1", err)) << err;
    account.leave("t1", "t2");
    EXPECT_FALSE(account.newer_token_on_disk()); // its own rotation
    ASSERT_TRUE(other.store_refresh_token("t2", "t3", err)) << err;
    EXPECT_TRUE(account.newer_token_on_disk()); // another process rotated t2 away
    write_text(path, account_text("t1"));
    EXPECT_FALSE(account.newer_token_on_disk()); // t1 is one this process saw rotated away

    // Each thread's failure is judged by the token its own grant sent: one thread's grant with t3
    // is refused, a new sign-in writes t5, another thread grants with t5 and stores t6.
    write_text(path, account_text("t3"));
    bool refused_thread_sees_newer = false;
    // The threads are joined at once, so they run strictly one inside the other and can share e.
    // What they add is a separate thread identity for each grant, by which newer_token_on_disk
    // decides.
    std::thread([&] {
        std::string e;
        ASSERT_TRUE(enter(account, "t3", e)) << e;
        account.leave("t3", "");
        write_text(path, account_text("t5"));
        std::thread([&] {
            ASSERT_TRUE(enter(account, "t5", e)) << e;
            account.leave("t5", "t6");
            EXPECT_FALSE(account.newer_token_on_disk());
        }).join();
        // The outer thread last sent t3 and finds t6, so a retry is worthwhile. The inner thread,
        // asked just before about the same file, stored t6 itself and sees nothing newer.
        refused_thread_sees_newer = account.newer_token_on_disk();
    }).join();
    EXPECT_TRUE(refused_thread_sees_newer);
}

// ---- the lock -------------------------------------------------------------------------------------

TEST_F(AccountTest, LockTimeOutNamesTheLockFile)
{
    write_text(path, account_text("t1"));
    // The pipe makes the order certain: the parent goes on only after the child has reported that
    // it holds the lock. The child then sleeps inside its grant until it is killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        Account account(path, [](const std::string &) {});
        std::string err;
        bool ok = account.load(err) && enter(account, "t1", err);
        (void)!write(ready[1], ok ? "y" : "n", 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    Account account(path, warnings.sink());
    account.lock_timeout_s = 1;
    std::string err;
    ASSERT_TRUE(account.load(err)) << err;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(enter(account, "t1", err));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(err.find("gave up after 1 s waiting for the lock " + path + ".lock"), std::string::npos) << err;

    // A lock whose holder was killed is free at once.
    kill(holder, SIGKILL);
    // Waiting for the child makes sure the process is gone, and its descriptors with it, before
    // the lock is tried again.
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(enter(account, "t1", err)) << err;
    account.leave("t1", "t2");
    close(ready[0]);
    close(ready[1]);

    // Threads of one process wait for each other the same way.
    ASSERT_TRUE(enter(account, "t2", err)) << err;
    std::string other_err;
    std::thread([&] { EXPECT_FALSE(enter(account, "t2", other_err)); }).join();
    EXPECT_NE(other_err.find(path + ".lock"), std::string::npos) << other_err;
    // The thread that timed out must not have disturbed the grant in progress: the first holder
    // can still finish and store t3.
    account.leave("t2", "t3");
    EXPECT_EQ(token_in(read_text(path)), "t3");
}

// One client of the endpoint: grants with the token its settings hold, retrying once with the
// file's token after a refused grant when the file holds a newer one. Exit status: 0 when every
// one of rounds rotations succeeded; 1 when a grant was refused with no newer token on disk (the
// account is lost); 2 when enter failed; 3 when it ran out of attempts.
int rotate_rounds(const std::string &path, const Endpoint &endpoint, int rounds)
{
    Account account(path, [](const std::string &) {});
    account.lock_timeout_s = 20;
    std::string err;
    if (!account.load(err))
        return 2;
    for (int done = 0, attempts = 0; done < rounds; attempts++) {
        // The bound turns an endless series of refusals into a failure: with 25 rounds a client
        // gives up after 1250 attempts, far more than the refusals it should meet.
        if (attempts > 50 * rounds)
            return 3;
        std::string presented = token_in(account.settings());
        if (!account.enter(presented, err)) // presented becomes the file's token when that is newer
            return 2;
        std::string rotated = endpoint.grant(presented);
        // leave is called after a refused grant as well, with an empty rotated token, because it
        // ends what enter began and lets the next process have the lock.
        account.leave(presented, rotated);
        if (!rotated.empty())
            done++;
        else if (!account.newer_token_on_disk())
            return 1;
    }
    // Status 4 means that every round was granted but a write-back failed on the way, which the
    // count of rounds alone would hide.
    return account.writeback_failed() ? 4 : 0;
}

TEST_F(AccountTest, ManyProcessesNeverLoseTheRotatedToken)
{
    write_text(path, account_text("t0"));
    // The endpoint revokes and starts with the token in the settings, so a single rotation that is
    // lost or overwritten leaves the file with a dead token, and a client then ends with 1.
    Endpoint endpoint{dir + "/live", dir + "/grants.log", true};
    write_text(endpoint.live, "t0");
    constexpr int kChildren = 8, kRounds = 25;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; i++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(rotate_rounds(path, endpoint, kRounds));
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    std::string text = read_text(path);
    EXPECT_EQ(token_in(text), read_text(endpoint.live));
    EXPECT_EQ(member(text, "ClientSecret"), "secret-of-the-client");
    EXPECT_EQ(mode_of(path), 0600u);
    std::string log = read_text(endpoint.log);
    // Refused grants leave no line, so the log has exactly 8 * 25 = 200 lines however often
    // clients had to retry.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), kChildren * kRounds);
    EXPECT_EQ(temp_files_beside(path), 0);
}

TEST_F(AccountTest, KilledWriterLeavesOldOrNewSettings)
{
    // Padding makes each write-back longer, so more kills land inside one.
    const std::string padding(256 * 1024, 'p');
    write_text(path, trovik::settings_document({{"ClientSecret", "secret-of-the-client"},
                                                {"refresh_token", "t0"}, {"Padding", padding}}));
    // Nothing is revoked here: a writer killed between the grant and the write-back leaves the
    // older token in the file, and the next round must still be able to start from it.
    Endpoint endpoint{dir + "/live", dir + "/grants.log", false};
    std::mt19937 rng(12345);
    auto grants = [&] {
        const std::string log = read_text(endpoint.log);
        return std::count(log.begin(), log.end(), '\n');
    };
    int rewritten = 0;
    for (int round = 0; round < 40; round++) {
        const std::string at_start = token_in(read_text(path));
        // The log grows over all 40 rounds, so progress in this round is measured against the
        // count at its start.
        const auto granted_before = grants();
        pid_t pid = fork();
        if (pid == 0)
            _exit(rotate_rounds(path, endpoint, 1000000));
        // The kill lands at a random moment once the writer has granted twice in this round, so the
        // first grant's write-back is done however slow the machine is; what it interrupts varies.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (grants() < granted_before + 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<>(0, 5000)(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // A writer that ended by itself would mean an error in rotate_rounds, and the round would
        // have tested no interruption.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed: " << status;

        std::string text = read_text(path), err;
        Account check(path, [](const std::string &) {});
        ASSERT_TRUE(check.load(err)) << "round " << round << ": " << err;
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(member(text, "Padding"), padding);
        // The last grant: the file holds the token it presented or the one it answered.
        std::string log = read_text(endpoint.log), from = "t0", to = "t0";
        // The search starts before the final newline and so finds the end of the line before the
        // last. In a log of "t0 a" and "a b", 9 bytes with newlines, it starts at 7, finds 4 and
        // reads from 5. With one line nothing is found, and npos + 1 wraps to 0, the start of the
        // log.
        if (!log.empty())
            std::istringstream(log.substr(log.rfind('\n', log.size() - 2) + 1)) >> from >> to;
        std::string now = token_in(text);
        EXPECT_TRUE(now == from || now == to) << "round " << round << ": neither old nor new";
        rewritten += now != at_start;
        // One temporary file may remain from the write just interrupted. Two would mean that the
        // leftovers of earlier rounds pile up.
        EXPECT_LE(temp_files_beside(path), 1) << "leftovers are removed by the next writer";
    }
    // Without this check the test would also pass if no round ever stored a token and the file
    // kept its first one.
    EXPECT_GT(rewritten, 0);
}

TEST_F(AccountTest, NewSettingsFileIsPrivateAndNotReplacedUnasked)
{
    // Neither folder of this path exists yet, so the call has to create both, and the one that
    // holds the secrets must be closed to others.
    const std::string file = dir + "/new/trovik/settings.json";
    std::string err;
    ASSERT_TRUE(trovik::create_settings_file(file, account_text("t1"), false, err)) << err;
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir + "/new/trovik"), 0700u);
    // The flag is what permits replacing: false over an existing file is refused with a message
    // saying that it exists, and true puts t3 in place of t1.
    EXPECT_FALSE(trovik::create_settings_file(file, account_text("t2"), false, err));
    EXPECT_NE(err.find("exists"), std::string::npos) << err;
    ASSERT_TRUE(trovik::create_settings_file(file, account_text("t3"), true, err)) << err;
    EXPECT_EQ(token_in(read_text(file)), "t3");
}

} // namespace
