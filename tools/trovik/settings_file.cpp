/*
 * Finds, reads and rewrites one JSON settings file on disk. Updates are read-modify-write: the
 * whole file is loaded into an editable yyjson document, a member is set there, and the result is
 * serialized and swapped in for the old file, so members the code doesn't touch are carried over.
 * Functions share no state; each returns false with a message in err, and the file at the path
 * changes only at the final rename. No lock spans load and save, so of two overlapping updates the
 * later rename wins.
 */
#include "settings_file.h"

#include "json_util.h"

#include <yyjson.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trovik {

namespace {

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// "/a/b.json" gives "/a", "/b.json" gives "/", and a bare "b.json" gives ".".
std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Recurses upward until a folder exists, then creates the lacking ones on the way back: with only
// /a present, /a/b/c makes /a/b first, then /a/b/c.
bool make_folders(const std::string &dir, std::string &err)
{
    struct stat st {};
    if (dir.empty() || stat(dir.c_str(), &st) == 0)
        return true;
    // "/" and "." are their own parents, so this comparison ends the recursion.
    std::string parent = folder_of(dir);
    if (parent != dir && !make_folders(parent, err))
        return false;
    // EEXIST counts as success because another process may create the folder between the stat and
    // this call.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        err = errno_text("cannot create " + dir);
        return false;
    }
    return true;
}

// Owns the yyjson document, so every early return frees it. Pass it by reference: a copy would
// free the same document twice.
struct MutDoc {
    yyjson_mut_doc *doc = nullptr;
    ~MutDoc() { yyjson_mut_doc_free(doc); }
};

// Reads path as a JSON object into a mutable document.
bool load_object(const std::string &path, MutDoc &out, std::string &err)
{
    std::string text;
    bool loose = false;
    if (!read_settings(path, text, loose, err))
        return false;
    JsonDoc doc(text);
    if (!yyjson_is_obj(doc.root())) {
        err = path + " does not hold a JSON object";
        return false;
    }
    // The mutable copy has its own storage, strings included, so raw can be freed at once.
    yyjson_doc *raw = yyjson_read(text.data(), text.size(), 0);
    out.doc = yyjson_doc_mut_copy(raw, nullptr);
    yyjson_doc_free(raw);
    if (!out.doc) {
        err = "out of memory";
        return false;
    }
    return true;
}

bool save_object(const std::string &path, MutDoc &doc, std::string &err)
{
    size_t len = 0;
    char *text = yyjson_mut_write(doc.doc, YYJSON_WRITE_PRETTY_TWO_SPACES | YYJSON_WRITE_NEWLINE_AT_END, &len);
    if (!text) {
        err = "out of memory";
        return false;
    }
    // Copying first lets yyjson's malloc'ed buffer be freed before the write, whichever way that
    // ends.
    std::string s(text, len);
    std::free(text);
    return write_private_file(path, s, err);
}

// Sets key to value in obj: in place when present, appended otherwise.
bool set_str(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const std::string &value)
{
    // Value and key are both copied into the document's memory, so the caller's strings needn't
    // outlive this call.
    yyjson_mut_val *v = yyjson_mut_strncpy(doc, value.data(), value.size());
    if (!v)
        return false;
    if (yyjson_mut_obj_get(obj, key))
        return yyjson_mut_obj_replace(obj, yyjson_mut_strcpy(doc, key), v);
    return yyjson_mut_obj_add(obj, yyjson_mut_strcpy(doc, key), v);
}

} // namespace

std::string settings_path(const std::string &option)
{
    if (!option.empty())
        return option;
    // A variable that is set but empty counts as unset and falls through to the next choice.
    if (const char *env = std::getenv("TROVIK_SETTINGS"); env && *env)
        return env;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::string(xdg) + "/trovik/settings.json";
    const char *home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/trovik/settings.json";
}

bool read_settings(const std::string &path, std::string &text, bool &loose_mode, std::string &err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno_text("cannot read settings file " + path);
        return false;
    }
    struct stat st {};
    // Checks the open descriptor, not the path, so the answer concerns the very file that is read
    // below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = "settings file " + path + " is not a regular file";
        close(fd);
        return false;
    }
    // Mode 0640 or 0604 sets this; 0600 doesn't.
    loose_mode = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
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
        // Tested after each chunk, so memory use stays bounded even if the file grows while being
        // read. Exactly 4 MiB still passes.
        if (text.size() > (size_t(4) << 20)) {
            err = "settings file " + path + " is larger than 4 MiB";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool write_private_file(const std::string &path, const std::string &text, std::string &err)
{
    const std::string dir = folder_of(path);
    if (!make_folders(dir, err))
        return false;
    // The temporary file sits in the target's own folder because rename can't cross file systems.
    // mkostemp overwrites the X's, so tmpl then holds the real name.
    std::string tmpl = path + ".tmp.XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        err = errno_text("cannot create a temporary file beside " + path);
        return false;
    }
    auto fail = [&](const std::string &what) {
        // The message is built first, since close and unlink may overwrite errno.
        err = errno_text(what);
        close(fd);
        unlink(tmpl.c_str());
        return false;
    };
    // Set before any byte is written, and unlike a creation mode it isn't narrowed by the umask.
    if (fchmod(fd, 0600) != 0)
        return fail("cannot set mode 0600 on " + tmpl);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("cannot write " + tmpl);
        // write may take fewer bytes than asked: if 4 of 10 went out, the next call sends the 6
        // from offset 4.
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0)
        return fail("cannot flush " + tmpl);
    // Handled apart from fail, which would close the descriptor a second time.
    if (close(fd) != 0) {
        err = errno_text("cannot close " + tmpl);
        unlink(tmpl.c_str());
        return false;
    }
    if (rename(tmpl.c_str(), path.c_str()) != 0) {
        err = errno_text("cannot rename " + tmpl + " to " + path);
        unlink(tmpl.c_str());
        return false;
    }
    // Flushing the folder makes the rename itself durable. It is best effort: the new file is
    // already in place, so an error here doesn't fail the call.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool store_refresh_token(const std::string &path, const std::string &token, bool &changed, std::string &err)
{
    changed = false;
    MutDoc doc;
    if (!load_object(path, doc, err))
        return false;
    yyjson_mut_val *root = yyjson_mut_doc_get_root(doc.doc);
    const char *keys[] = {"refresh_token", "RefreshToken"};
    bool any = false;
    for (const char *key : keys) {
        yyjson_mut_val *v = yyjson_mut_obj_get(root, key);
        if (!v)
            continue;
        any = true;
        // A value that isn't a string, such as null, never matches and is replaced.
        if (yyjson_mut_is_str(v) && token == std::string(yyjson_mut_get_str(v), yyjson_mut_get_len(v)))
            continue;
        if (!set_str(doc.doc, root, key, token)) {
            err = "out of memory";
            return false;
        }
        changed = true;
    }
    if (!any) {
        yyjson_mut_val *rt = yyjson_mut_obj_get(root, "RuntimeType");
        bool is_b = yyjson_mut_is_str(rt) && std::strcmp(yyjson_mut_get_str(rt), "ONEDRIVEB") == 0;
        if (!set_str(doc.doc, root, is_b ? "RefreshToken" : "refresh_token", token)) {
            err = "out of memory";
            return false;
        }
        changed = true;
    }
    // Both keys are updated in memory first, so a file holding two stale tokens is still written
    // just once.
    return !changed || save_object(path, doc, err);
}

// Unlike store_refresh_token, this rewrites the file even when the value is unchanged.
bool store_member(const std::string &path, const std::string &key, const std::string &value, std::string &err)
{
    MutDoc doc;
    if (!load_object(path, doc, err))
        return false;
    if (!set_str(doc.doc, yyjson_mut_doc_get_root(doc.doc), key.c_str(), value)) {
        err = "out of memory";
        return false;
    }
    return save_object(path, doc, err);
}

// Keys and values both pass through json_quote, so every value becomes a JSON string. An empty
// list gives "{", a newline, "}" and a newline.
std::string settings_document(const std::vector<std::pair<std::string, std::string>> &members)
{
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); i++) {
        out += "  " + json_quote(members[i].first) + ": " + json_quote(members[i].second);
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

} // namespace trovik
