// The account's settings file, shared by every trovik process of a user (servers, mounts and
// commands at once). Rotated refresh tokens are written back under an advisory lock (flock on
// FILE.lock) held from before the grant to after the write-back, never over a newer token, and
// atomically (temporary file beside the target, fsync, rename); a symbolic link is written
// through to its target. Long-running processes see a token rotated by another process before
// their next grant, because settings() re-reads the file when it changed.
#ifndef TROVIK_TOOL_ACCOUNT_H
#define TROVIK_TOOL_ACCOUNT_H

#include "transport/transport.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace trovik {

// Where the settings live: the --settings option, else $TROVIK_SETTINGS, else
// $XDG_CONFIG_HOME/trovik/settings.json (or ~/.config/trovik/settings.json).
std::string settings_path(const std::string &option);

// A new settings document, pretty-printed, from (key, value) pairs in order.
std::string settings_document(const std::vector<std::pair<std::string, std::string>> &members);

// Writes a new settings file with mode 0600 (login); refuses to replace one unless replace is set.
bool create_settings_file(const std::string &path, const std::string &text, bool replace, std::string &err);

class Account : public GrantGate {
public:
    // warn receives one-line warnings (no secrets in them).
    Account(std::string path, std::function<void(const std::string &)> warn);
    ~Account() override;

    // Reads the file: it must be a regular file (or a link to one) holding a JSON object; a
    // syntax error is told as "FILE:LINE:COL: what". Warns once, before anything is written,
    // when the file is readable by group or others.
    bool load(std::string &err);

    // The current settings text; re-read first when the file changed (device, inode, size or
    // modification time). A file that became unreadable or invalid leaves the last good text in
    // use, with one warning until it is good again.
    std::string settings();

    // The secrets the file has held (client secret, refresh tokens), for the mask.
    std::vector<std::string> secrets() const;

    // After the library reported an authentication failure with the settings last handed out:
    // true when the file now holds another refresh token (with_token_retry then has the library
    // forget its cached tokens and tries once more with settings()).
    bool newer_token_on_disk();
    // Whether a grant of this thread rotated the refresh token since settings() last handed out
    // the settings: an authentication failure after it was of a brand-new access token.
    bool rotated_by_this_thread() const;

    // Sets one text member (validate's new "ID") under the lock; false with a message.
    bool store_member(const std::string &key, const std::string &value, std::string &err);

    // A rotated refresh token the answer of a grant or a validation carried: stored under the lock
    // unless the file already holds a token other than the one presented. false with a message
    // (and the new settings kept in a recovery file named in it) when it cannot be written.
    bool store_refresh_token(const std::string &presented, const std::string &rotated, std::string &err);

    // Whether a write-back failed during the run (the command then exits 1).
    bool writeback_failed() const;

    // GrantGate: the transport calls these around every refresh-token grant, on one thread.
    // enter takes the lock (waiting at most lock_timeout_s, then failing with a message naming
    // the lock file), replaces token with the file's when another process rotated it meanwhile
    // and makes sure the write-back can happen (a temporary file is created beside the target
    // first, with room for the settings with a rotated token about as long as the one presented);
    // leave stores the rotated token and releases the lock.
    bool enter(std::string &token, std::string &err) override;
    void leave(const std::string &presented, const std::string &rotated) override;

    long lock_timeout_s = 30;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace trovik

#endif
