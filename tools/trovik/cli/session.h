// One run of the host: the library loaded as a player loads it, the transport installed, the
// account's settings, the Drive that every command reaches the library through, and the drive
// view that serve, the mount and stream read it through. An authentication failure after a
// rotation of the refresh token is retried once (drive/token_retry.h).
#ifndef TROVIK_TOOL_SESSION_H
#define TROVIK_TOOL_SESSION_H

#include "account/account.h"
#include "cli/cli.h"
#include "drive/drive.h"
#include "drive/drive_view.h"
#include "drive/library.h"
#include "transport/transport.h"

#include <memory>
#include <string>

namespace trovik {

class Session : public Drive {
public:
    explicit Session(const Options &o);

    // Loads the library and installs the transport; exit code (0, or 1 with a message reported).
    int load_library();
    // Reads the settings file and puts the account's lock around grants; exit code.
    int load_account();

    Answer list(const EntryRef &folder) override;
    // The item list left in the library's result slot (see Library::list_in_place).
    Answer list_in_place(const EntryRef &folder, std::string_view &json);
    Answer stream_url(const EntryRef &entry) override;
    std::string mask(std::string_view text) const override;
    const TransportOptions &net() const override { return transport_->options(); }

    Answer validate();
    Library &library() { return lib_; }
    Transport &transport() { return *transport_; }
    Account *account() { return account_.get(); }
    DriveView &view() { return *view_; }
    const Options &options() const { return o_; }

    // The exit code a finished command returns: a failed write-back turns success into 1.
    int finish(int code) const;

private:
    template <typename Call> Answer with_retry(Call call);

    const Options &o_;
    Library lib_;
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<Account> account_;
    std::unique_ptr<DriveView> view_;
};

// The transport options the command line asks for.
TransportOptions transport_options(const Options &o);
// The drive view's lifetimes and reader settings the command line asks for.
DriveViewOptions drive_view_options(const Options &o);
// The byte cache the command line asks for (serve, mount, stream and cache).
ByteCacheOptions byte_cache_options(const Options &o);

} // namespace trovik

#endif
