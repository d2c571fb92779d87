#include "account/account.h"

#include "account/private_file.h"
#include "base/json_util.h"

#include <yyjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace trovik {

namespace {

constexpr size_t kMaxSettingsBytes = size_t(4) << 20;
// Room the temporary file reserves beyond the settings a write-back is expected to write. Before a
// grant those are the settings with a rotated token as long as the one presented (a service rotates
// a token into one of about its length); the margin takes a longer one. One longer still is written
// while the disk has room for it, and kept in a recovery file when it has not.
constexpr size_t kRoomMargin = 1024;

// What tells a changed settings file from an unchanged one without reading it.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime_ns = 0;
    bool operator==(const FileId &) const = default;
};

FileId id_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// "LINE:COL" of a byte offset; the column counts characters, as editors show it.
std::string position_of(const std::string &text, size_t pos)
{
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos && i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            line++;
            col = 1;
        } else if ((c & 0xC0) != 0x80) {
            col++;
        }
    }
    return std::to_string(line) + ":" + std::to_string(col);
}

// A syntax error is told as "FILE:LINE:COL: what".
bool check_settings_text(const std::string &path, const std::string &text, std::string &err)
{
    std::string copy = text;
    yyjson_read_err rerr{};
    yyjson_doc *doc = yyjson_read_opts(copy.data(), copy.size(), 0, nullptr, &rerr);
    if (!doc) {
        err = path + ":" + position_of(text, rerr.pos) + ": " + (rerr.msg ? rerr.msg : "not JSON");
        return false;
    }
    bool object = yyjson_is_obj(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
    if (!object)
        err = path + ":1:1: the settings are not a JSON object";
    return object;
}

// Reads a settings file: a regular file (a FIFO or a device is refused without blocking on it)
// holding one JSON object. st is the opened file's status, also when the text is refused.
bool read_settings_file(const std::string &path, std::string &text, struct stat &st, std::string &err)
{
    st = {};
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno_text("cannot read settings file " + path);
        return false;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = "settings file " + path + " is not a regular file";
        close(fd);
        return false;
    }
    text.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno_text("cannot read settings file " + path);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxSettingsBytes) {
            err = "settings file " + path + " is larger than 4 MiB";
            close(fd);
            return false;
        }
    }
    close(fd);
    return check_settings_text(path, text, err);
}

const char *const kRefreshKeys[] = {"refresh_token", "RefreshToken"};

std::string refresh_token_of(const std::string &text)
{
    JsonDoc doc(text);
    for (const char *key : kRefreshKeys)
        if (auto v = json_str(doc.root(), key))
            return *v;
    return "";
}

void add_secrets_of(const std::string &text, std::set<std::string> &out)
{
    JsonDoc doc(text);
    for (const char *key : {"ClientSecret", "refresh_token", "RefreshToken"})
        if (auto v = json_str(doc.root(), key); v && !v->empty())
            out.insert(*v);
}

// The settings text with string members set: every key of keys the object has gets value; when it
// has none of them, fallback(root) names the key to add. Pretty-printed.
std::string with_members(const std::string &text, const std::vector<std::string> &keys, const std::string &value,
                         const std::function<std::string(yyjson_mut_val *)> &fallback)
{
    yyjson_doc *in = yyjson_read(text.data(), text.size(), 0);
    yyjson_mut_doc *doc = yyjson_doc_mut_copy(in, nullptr);
    yyjson_doc_free(in);
    yyjson_mut_val *root = doc ? yyjson_mut_doc_get_root(doc) : nullptr;
    if (!yyjson_mut_is_obj(root)) {
        yyjson_mut_doc_free(doc);
        return "";
    }
    auto set = [&](const std::string &key) {
        yyjson_mut_val *v = yyjson_mut_strncpy(doc, value.data(), value.size());
        yyjson_mut_val *k = yyjson_mut_strncpy(doc, key.data(), key.size());
        if (yyjson_mut_obj_getn(root, key.data(), key.size()))
            yyjson_mut_obj_replace(root, k, v);
        else
            yyjson_mut_obj_add(root, k, v);
    };
    bool any = false;
    for (const std::string &key : keys)
        if (yyjson_mut_obj_getn(root, key.data(), key.size())) {
            set(key);
            any = true;
        }
    if (!any)
        set(fallback(root));
    size_t len = 0;
    char *out = yyjson_mut_write(doc, YYJSON_WRITE_PRETTY_TWO_SPACES | YYJSON_WRITE_NEWLINE_AT_END, &len);
    yyjson_mut_doc_free(doc);
    std::string s = out ? std::string(out, len) : std::string();
    std::free(out);
    return s;
}

// A rotated refresh token goes under every refresh key the file has; a file with neither gets
// "RefreshToken" when its RuntimeType is ONEDRIVEB, else "refresh_token".
std::string with_refresh_token(const std::string &text, const std::string &token)
{
    return with_members(text, {kRefreshKeys[0], kRefreshKeys[1]}, token, [](yyjson_mut_val *root) {
        yyjson_mut_val *rt = yyjson_mut_obj_get(root, "RuntimeType");
        bool b = yyjson_mut_is_str(rt) && std::strcmp(yyjson_mut_get_str(rt), "ONEDRIVEB") == 0;
        return std::string(b ? "RefreshToken" : "refresh_token");
    });
}

// What one thread of the process handed to the library last, and the refresh token its last
// grant since presented (or rotated to): a call that failed is judged by its own thread's token,
// whatever other threads granted meanwhile.
struct ThreadTokens {
    std::string handed, used;
    bool rotated = false; // a grant of the thread rotated the token since it was handed out
};

ThreadTokens &tokens_of_this_thread(uint64_t account)
{
    thread_local std::map<uint64_t, ThreadTokens> tokens;
    return tokens[account];
}

std::atomic<uint64_t> next_account_serial{1};

} // namespace

std::string settings_path(const std::string &option)
{
    if (!option.empty())
        return option;
    if (const char *env = std::getenv("TROVIK_SETTINGS"); env && *env)
        return env;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::string(xdg) + "/trovik/settings.json";
    const char *home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/trovik/settings.json";
}

std::string settings_document(const std::vector<std::pair<std::string, std::string>> &members)
{
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); i++) {
        out += "  " + json_quote(members[i].first) + ": " + json_quote(members[i].second);
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    return out + "}\n";
}

bool create_settings_file(const std::string &path, const std::string &text, bool replace, std::string &err)
{
    const std::string target = resolve_target(path);
    if (!make_private_folders(folder_of(target), err))
        return false;
    const long timeout_s = 30;
    int lock = lock_file(target + ".lock", std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s),
                         timeout_s, err);
    if (lock < 0)
        return false;
    TempFile tmp;
    bool ok = false;
    if (!replace && access(target.c_str(), F_OK) == 0)
        err = path + " exists";
    else
        ok = tmp.create(target, static_cast<off_t>(text.size()), err) && tmp.commit(target, text, err);
    tmp.discard();
    close(lock);
    return ok;
}

// ---- the account ------------------------------------------------------------------------------------

struct Account::Impl {
    std::string path;
    std::function<void(const std::string &)> warn;

    // One writer at a time: this mutex among the threads of the process, the lock file among
    // processes; both are held from enter to leave and during a store.
    std::mutex writer;
    std::atomic<std::thread::id> holder{};
    int lock_fd = -1;
    std::string target;
    TempFile tmp;

    mutable std::mutex state; // guards the members below
    std::string text, token;  // the last good settings and their refresh token
    FileId seen;              // the file as last looked at, good or not
    bool bad_warned = false, loose_warned = false;
    const uint64_t serial = next_account_serial++;
    std::set<std::string> secrets;
    std::set<std::string> retired; // refresh tokens this process presented and saw rotated away
    std::atomic<bool> failed{false};

    void adopt(const std::string &good, const struct stat &st)
    {
        std::lock_guard<std::mutex> g(state);
        text = good;
        token = refresh_token_of(good);
        seen = id_of(st);
        bad_warned = false;
        add_secrets_of(good, secrets);
    }

    // Reads the file again when it changed since it was last looked at (or always with force).
    void refresh(bool force)
    {
        struct stat st {};
        FileId now = stat(path.c_str(), &st) == 0 ? id_of(st) : FileId{};
        {
            std::lock_guard<std::mutex> g(state);
            if (!force && now == seen)
                return;
        }
        std::string fresh, err;
        if (read_settings_file(path, fresh, st, err))
            return adopt(fresh, st);
        bool first;
        {
            std::lock_guard<std::mutex> g(state);
            seen = now;
            first = !bad_warned;
            bad_warned = true;
        }
        if (first)
            warn(err + "; the settings read before stay in use until the file is good again");
    }

    bool lock(long timeout_s, std::string &err)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        // Polled like the lock file (a timed lock's clock wait is invisible to ThreadSanitizer).
        bool locked = writer.try_lock();
        while (!locked && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            locked = writer.try_lock();
        }
        if (!locked) {
            err = "gave up after " + std::to_string(timeout_s) + " s waiting for the lock " +
                  resolve_target(path) + ".lock, which another thread of this process holds";
            return false;
        }
        target = resolve_target(path);
        lock_fd = lock_file(target + ".lock", deadline, timeout_s, err);
        if (lock_fd < 0) {
            writer.unlock();
            return false;
        }
        holder = std::this_thread::get_id();
        return true;
    }

    using Edit = std::function<std::optional<std::string>(const std::string &current)>;

    // With the lock held: the settings a write-back starts from, the target's when it is a good
    // settings file (good), else the last good ones.
    std::string current_locked(bool &good, struct stat &st, std::string &why)
    {
        std::string current;
        good = read_settings_file(target, current, st, why);
        if (!good) {
            std::lock_guard<std::mutex> g(state);
            current = text;
        }
        return current;
    }

    // With the lock held: the temporary file of the write-back exists, with room for what edit
    // makes of the settings now.
    bool prepare(const Edit &expected, std::string &err)
    {
        remove_leftover_temps(target);
        bool good;
        struct stat st {};
        std::string why;
        std::optional<std::string> next = expected(current_locked(good, st, why));
        if (tmp.create(target, static_cast<off_t>((next ? next->size() : 0) + kRoomMargin), err))
            return true;
        release();
        return false;
    }

    void release()
    {
        tmp.discard();
        close(lock_fd);
        lock_fd = -1;
        holder = std::thread::id();
        writer.unlock();
    }

    // With the lock held and the temporary file prepared: re-reads the target and writes what edit
    // makes of it (nothing when edit answers nullopt). A target that is no good settings file now
    // is not replaced; the new settings then go to a recovery file, as when the write fails.
    bool write_locked(const Edit &edit, std::string &err)
    {
        bool good;
        struct stat st {};
        std::string why;
        std::optional<std::string> next = edit(current_locked(good, st, why));
        if (!next)
            return true;
        if (next->empty()) {
            err = "cannot rewrite the settings of " + target;
            return false;
        }
        {
            std::lock_guard<std::mutex> g(state);
            add_secrets_of(*next, secrets);
        }
        if (good && tmp.commit(target, *next, why)) {
            if (stat(target.c_str(), &st) == 0)
                adopt(*next, st);
            return true;
        }
        failed = true;
        std::string kept;
        err = "the new settings could not be written to " + target + " (" + why + ")";
        if (write_recovery_file(target, *next, kept))
            err += "; they are kept in " + kept + " (mode 0600); restore them with: " + restore_command(kept, target);
        else
            err += " and no recovery file could be written either; the account may need trovik login again";
        return false;
    }

    // The edit that stores a rotated refresh token, unless the file holds a token newer than the
    // one presented (one that this process did not see rotated away).
    Edit rotation(const std::string &presented, const std::string &rotated)
    {
        {
            std::lock_guard<std::mutex> g(state);
            secrets.insert(rotated);
            if (!presented.empty())
                retired.insert(presented);
        }
        ThreadTokens &mine = tokens_of_this_thread(serial);
        mine.used = rotated;
        mine.rotated = true;
        return [this, presented, rotated](const std::string &current) -> std::optional<std::string> {
            std::string on_disk = refresh_token_of(current);
            bool older;
            {
                std::lock_guard<std::mutex> g(state);
                older = on_disk.empty() || on_disk == presented || retired.count(on_disk) != 0;
            }
            if (on_disk == rotated || !older)
                return std::nullopt;
            return with_refresh_token(current, rotated);
        };
    }

    bool store(const Edit &edit, long timeout_s, std::string &err)
    {
        if (!lock(timeout_s, err) || !prepare(edit, err))
            return false;
        bool ok = write_locked(edit, err);
        release();
        return ok;
    }
};

Account::Account(std::string path, std::function<void(const std::string &)> warn) : impl_(std::make_unique<Impl>())
{
    impl_->path = std::move(path);
    impl_->warn = std::move(warn);
}

Account::~Account()
{
    if (impl_->lock_fd >= 0)
        close(impl_->lock_fd);
}

bool Account::load(std::string &err)
{
    std::string text;
    struct stat st {};
    if (!read_settings_file(impl_->path, text, st, err))
        return false;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) && !impl_->loose_warned) {
        impl_->loose_warned = true;
        impl_->warn(impl_->path + " is readable by group or others and holds secrets; run chmod 600 " + impl_->path);
    }
    impl_->adopt(text, st);
    return true;
}

std::string Account::settings()
{
    impl_->refresh(false);
    std::lock_guard<std::mutex> g(impl_->state);
    ThreadTokens &mine = tokens_of_this_thread(impl_->serial);
    mine = {impl_->token, "", false};
    return impl_->text;
}

std::vector<std::string> Account::secrets() const
{
    std::lock_guard<std::mutex> g(impl_->state);
    return {impl_->secrets.begin(), impl_->secrets.end()};
}

bool Account::newer_token_on_disk()
{
    impl_->refresh(true);
    std::lock_guard<std::mutex> g(impl_->state);
    const ThreadTokens &mine = tokens_of_this_thread(impl_->serial);
    const std::string &used = mine.used.empty() ? mine.handed : mine.used;
    return !impl_->token.empty() && impl_->token != used && impl_->retired.count(impl_->token) == 0;
}

bool Account::rotated_by_this_thread() const
{
    return tokens_of_this_thread(impl_->serial).rotated;
}

bool Account::store_member(const std::string &key, const std::string &value, std::string &err)
{
    return impl_->store(
        [&](const std::string &current) -> std::optional<std::string> {
            JsonDoc doc(current);
            if (json_str(doc.root(), key.c_str()) == value)
                return std::nullopt;
            return with_members(current, {key}, value, [&](yyjson_mut_val *) { return key; });
        },
        lock_timeout_s, err);
}

bool Account::store_refresh_token(const std::string &presented, const std::string &rotated, std::string &err)
{
    if (rotated.empty() || rotated == presented)
        return true;
    return impl_->store(impl_->rotation(presented, rotated), lock_timeout_s, err);
}

bool Account::writeback_failed() const
{
    return impl_->failed;
}

bool Account::enter(std::string &token, std::string &err)
{
    const std::string not_sent = "the refresh-token grant was not sent, so the refresh token stays valid: ";
    std::string why;
    if (!impl_->lock(lock_timeout_s, why)) {
        err = not_sent + why;
        return false;
    }
    // Another process may have rotated the token while this one waited for the lock: presenting
    // the superseded one would fail, or make a service that detects reuse revoke them all.
    std::string current, presented = token;
    struct stat st {};
    if (read_settings_file(impl_->target, current, st, why)) {
        impl_->adopt(current, st);
        std::string on_disk = refresh_token_of(current);
        std::lock_guard<std::mutex> g(impl_->state);
        if (!on_disk.empty() && impl_->retired.count(on_disk) == 0)
            presented = on_disk;
    }
    const std::string stand_in(presented.size(), 'x'); // the rotated token, as long as the one presented
    if (!impl_->prepare([&](const std::string &settings) { return with_refresh_token(settings, stand_in); }, why)) {
        err = not_sent + why;
        return false;
    }
    token = presented;
    tokens_of_this_thread(impl_->serial).used = token;
    return true;
}

void Account::leave(const std::string &presented, const std::string &rotated)
{
    std::string err;
    if (impl_->holder != std::this_thread::get_id()) {
        if (!store_refresh_token(presented, rotated, err))
            impl_->warn(err);
        return;
    }
    bool ok = rotated.empty() || rotated == presented ||
              impl_->write_locked(impl_->rotation(presented, rotated), err);
    impl_->release();
    if (!ok)
        impl_->warn(err);
}

} // namespace trovik
