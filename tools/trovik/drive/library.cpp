#include "drive/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace trovik {

namespace {

template <typename T> bool bind(void *handle, const char *name, T &out, std::string &err)
{
    dlerror();
    void *sym = dlsym(handle, name);
    if (!sym) {
        const char *why = dlerror();
        err = std::string("the library exports no ") + name + (why ? std::string(" (") + why + ")" : "");
        return false;
    }
    out = reinterpret_cast<T>(sym);
    return true;
}

constexpr int32_t kTableBuffer = 1 << 20;

} // namespace

Library::~Library()
{
    // The library stays mapped until the process ends: thread-local texts of it may still be
    // released at thread exit.
}

bool Library::load(const std::string &name, std::string &err)
{
    handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char *why = dlerror();
        err = "cannot load " + name + (why ? std::string(": ") + why : "");
        // A bare file name is also looked for beside the executable and in ../lib from it, where a
        // host keeps its plug-ins; the loader's own search of the run path does not apply when an
        // interposed dlopen (a sanitizer's) is the caller.
        char exe[4096];
        ssize_t n = name.find('/') == std::string::npos ? readlink("/proc/self/exe", exe, sizeof exe - 1) : -1;
        if (n > 0) {
            std::string dir(exe, static_cast<size_t>(n));
            dir.resize(dir.rfind('/'));
            for (const std::string &candidate : {dir + "/" + name, dir + "/../lib/" + name}) {
                if (access(candidate.c_str(), R_OK) != 0)
                    continue;
                handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
                if (handle_)
                    break;
                why = dlerror();
                err = "cannot load " + candidate + (why ? std::string(": ") + why : "");
            }
        }
        if (!handle_)
            return false;
    }
    bool ok = bind(handle_, "zorel_get", get_, err) && bind(handle_, "trovik_validate", validate_, err) &&
              bind(handle_, "trovik_list", list_, err) && bind(handle_, "trovik_stream_url", stream_url_, err) &&
              bind(handle_, "trovik_parse_items", parse_items_, err) &&
              bind(handle_, "trovik_drive_base", drive_base_, err) && bind(handle_, "trovik_redact", redact_, err) &&
              bind(handle_, "trovik_result_json", result_json_, err) &&
              bind(handle_, "trovik_last_error", last_error_, err) && bind(handle_, "trovik_version", version_, err) &&
              bind(handle_, "trovik_runtime_type", runtime_type_, err) && bind(handle_, "trovik_caps", caps_, err) &&
              bind(handle_, "trovik_forget_tokens", forget_tokens_, err) &&
              bind(handle_, "trovik_set_io", set_io_, err);
    if (!ok)
        return false;
    table_ = get_();
    if (!table_ || !table_->validate || !table_->list || !table_->stream_url) {
        err = "zorel_get() handed out no complete handler table";
        return false;
    }
    return true;
}

std::string Library::file() const
{
    Dl_info info{};
    if (get_ && dladdr(reinterpret_cast<void *>(get_), &info) && info.dli_fname)
        return info.dli_fname;
    return kLibraryFile;
}

bool Library::install(const ambrelix_io *io, bool use_table, std::string &err)
{
    io_ = io;
    use_table_ = use_table;
    int rc = set_io_(use_table ? nullptr : io);
    if (rc != ZOREL_OK) {
        err = "trovik_set_io refused the transport (status " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

Answer Library::flat_answer(int status, bool copy_json)
{
    Answer a;
    a.status = status;
    if (copy_json)
        a.json = result_json_();
    a.error = last_error_();
    return a;
}

// Runs a handler-table call with a buffer of its own. When the answer does not fit, the library
// keeps the whole of it in its result slot, so it is taken from there instead of calling again.
// (The slot holds every answer, so one left there need not be copied out at all.)
template <typename F> Answer Library::through_buffer(F call, bool copy_json)
{
    std::vector<char> buf(kTableBuffer);
    Answer a;
    a.status = call(buf.data(), kTableBuffer);
    if (a.status == ZOREL_OK) {
        if (copy_json)
            a.json = buf.data();
    } else if (a.status == ZOREL_E_BUFFER && *result_json_()) {
        a.status = ZOREL_OK;
        if (copy_json)
            a.json = result_json_();
    } else {
        a.error = last_error_();
    }
    return a;
}

Answer Library::validate(const std::string &settings)
{
    if (use_table_)
        return through_buffer([&](char *b, int32_t cap) { return table_->validate(io_, settings.c_str(), b, cap); });
    return flat_answer(validate_(settings.c_str(), nullptr, 0));
}

Answer Library::list_answer(const std::string &settings, const std::string &folder, bool copy_json)
{
    if (use_table_)
        return through_buffer(
            [&](char *b, int32_t cap) { return table_->list(io_, settings.c_str(), folder.c_str(), b, cap); },
            copy_json);
    return flat_answer(list_(settings.c_str(), folder.c_str(), nullptr, 0), copy_json);
}

Answer Library::list(const std::string &settings, const std::string &folder)
{
    return list_answer(settings, folder, true);
}

Answer Library::list_in_place(const std::string &settings, const std::string &folder, std::string_view &json)
{
    Answer a = list_answer(settings, folder, false);
    json = a.status == ZOREL_OK ? result_json_() : "";
    return a;
}

Answer Library::stream_url(const std::string &settings, const std::string &entry_json)
{
    if (use_table_)
        return through_buffer([&](char *b, int32_t cap) {
            return table_->stream_url(io_, settings.c_str(), entry_json.c_str(), b, cap);
        });
    return flat_answer(stream_url_(settings.c_str(), entry_json.c_str(), nullptr, 0));
}

Answer Library::parse_items(const std::string &body, const char *parent)
{
    return flat_answer(parse_items_(body.c_str(), parent, nullptr, 0));
}

const char *Library::drive_base(const char *settings, std::string &error) const
{
    const char *base = drive_base_(settings);
    if (!base)
        error = last_error_();
    return base;
}

} // namespace trovik
