// The OneDrive source library as a media player loads it: dlopen by file name, then the handler
// table from zorel_get() and the flat exports through dlsym.
#ifndef TROVIK_TOOL_LIBRARY_H
#define TROVIK_TOOL_LIBRARY_H

#include "base/answer.h"
#include "zorel.h"

#include <string>
#include <string_view>

namespace trovik {

inline constexpr const char *kLibraryFile = "libambrelix-ostrivane-onedrive-graph-client.so";

class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // Loads the library: name is a path or a bare file name searched the way the dynamic loader
    // searches (the host's run path, LD_LIBRARY_PATH, the system folders).
    bool load(const std::string &name, std::string &err);
    // The file the loader actually mapped.
    std::string file() const;

    // When use_table is set, the operations run through the handler table with the transport
    // passed on every call; otherwise through the flat exports with the transport installed by
    // install().
    bool install(const ambrelix_io *io, bool use_table, std::string &err);

    Answer validate(const std::string &settings);
    Answer list(const std::string &settings, const std::string &folder);
    // As list(), with the answer left in the library's result slot instead of copied out: json
    // views it there, valid on the calling thread until that thread's next library call.
    Answer list_in_place(const std::string &settings, const std::string &folder, std::string_view &json);
    Answer stream_url(const std::string &settings, const std::string &entry_json);
    Answer parse_items(const std::string &body, const char *parent);

    // Drops the library's cached access tokens (after another process rotated the refresh token).
    void forget_tokens() const { forget_tokens_(); }

    const zorel_handler *table() const { return table_; }
    const char *version() const { return version_(); }
    const char *runtime_type() const { return runtime_type_(); }
    int32_t caps() const { return caps_(); }
    const char *redact(const char *url) const { return redact_(url); }
    // The Graph service root, or null with the message in error.
    const char *drive_base(const char *settings, std::string &error) const;

private:
    template <typename F> Answer through_buffer(F call, bool copy_json = true);
    Answer flat_answer(int status, bool copy_json = true);
    Answer list_answer(const std::string &settings, const std::string &folder, bool copy_json);

    void *handle_ = nullptr;
    const zorel_handler *table_ = nullptr;
    const ambrelix_io *io_ = nullptr;
    bool use_table_ = false;

    const zorel_handler *(*get_)(void) = nullptr;
    int (*validate_)(const char *, char *, int32_t) = nullptr;
    int (*list_)(const char *, const char *, char *, int32_t) = nullptr;
    int (*stream_url_)(const char *, const char *, char *, int32_t) = nullptr;
    int (*parse_items_)(const char *, const char *, char *, int32_t) = nullptr;
    const char *(*drive_base_)(const char *) = nullptr;
    const char *(*redact_)(const char *) = nullptr;
    const char *(*result_json_)(void) = nullptr;
    const char *(*last_error_)(void) = nullptr;
    const char *(*version_)(void) = nullptr;
    const char *(*runtime_type_)(void) = nullptr;
    int32_t (*caps_)(void) = nullptr;
    void (*forget_tokens_)(void) = nullptr;
    int (*set_io_)(const ambrelix_io *) = nullptr;
};

} // namespace trovik

#endif
