// The settings file of the command-line host: one JSON object with the account's settings
// ("RuntimeType", "ClientId", "ClientSecret", "refresh_token" or "RefreshToken", "scope", "Path",
// "ID"). It holds secrets, so it is written with mode 0600, atomically (temporary file, fsync,
// rename, fsync of the folder), and a warning is given when it is readable by group or others.
#ifndef TROVIK_TOOL_SETTINGS_FILE_H
#define TROVIK_TOOL_SETTINGS_FILE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trovik {

// Where the settings live: the --settings option, else $TROVIK_SETTINGS, else
// $XDG_CONFIG_HOME/trovik/settings.json (or ~/.config/trovik/settings.json).
std::string settings_path(const std::string &option);

// Reads the file into text. false with a message in err when it cannot be read. Sets
// loose_mode when the file is readable by group or others.
bool read_settings(const std::string &path, std::string &text, bool &loose_mode, std::string &err);

// Writes text to path atomically with mode 0600, creating the folder when needed.
bool write_private_file(const std::string &path, const std::string &text, std::string &err);

// Stores a rotated refresh token in the settings file: every refresh key the file has
// ("refresh_token", "RefreshToken") gets the value; a file with neither gets "RefreshToken" when its
// RuntimeType is ONEDRIVEB, else "refresh_token". Nothing is written when the file already holds
// the value. changed tells whether the file was rewritten.
bool store_refresh_token(const std::string &path, const std::string &token, bool &changed, std::string &err);

// Sets one text member (added at the end when absent) and rewrites the file atomically.
bool store_member(const std::string &path, const std::string &key, const std::string &value, std::string &err);

// A new settings document, pretty-printed, from (key, value) pairs in order.
std::string settings_document(const std::vector<std::pair<std::string, std::string>> &members);

} // namespace trovik

#endif
