/*
 * Runs the UPnP device on a thread and a GLib main context of its own. start chooses the
 * interfaces, writes the description files to a temporary folder and launches the thread, which
 * builds one GUPnP context and root device per interface, reports the outcome through a promise
 * and then runs the loop. SOAP calls reach on_action, pass through MediaServerActions::run and go
 * back as text. stop quits the loop, joins the thread, which takes its own devices down, and
 * removes the folder. The objects the callbacks use live in Impl and must outlast the thread.
 */
#include "dlna/dlna_server.h"

#include "base/ascii.h"
#include "base/safe_text.h"
#include "dlna/content_directory.h"
#include "dlna/dlna_actions.h"
#include "dlna/dlna_description.h"

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace trovik {

namespace {

constexpr goffset kBodyLimit = 64 * 1024; // a SOAP request is a few hundred bytes
constexpr const char *kDescription = "description.xml";
constexpr gint64 kSettleMicroseconds = 200 * 1000; // the loop runs this long after byebye

struct Interface {
    std::string name, address; // "eth0", its IPv4 address
};

// The first IPv4 address of every interface that has one.
std::map<std::string, std::string> ipv4_interfaces()
{
    std::map<std::string, std::string> out;
    ifaddrs *list = nullptr;
    // A failure gives an empty map, which choose_interfaces treats as no interface found.
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // getifaddrs has one entry per address, and an entry may have no address at all. The count
        // test keeps the first IPv4 address of a name and skips later ones.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || out.count(i->ifa_name))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
        out[i->ifa_name] = text;
    }
    freeifaddrs(list);
    return out;
}

// The interfaces to announce on: those named, or the one holding the listening address. Each must
// be reachable through serve's socket, so the device is on the LAN only where --listen is.
bool choose_interfaces(const DlnaOptions &opts, const std::string &listen, std::vector<Interface> &out,
                       std::string &err)
{
    const std::map<std::string, std::string> known = ipv4_interfaces();
    // A socket on the wildcard address takes connections on every IPv4 address of the machine, so
    // any named interface is reachable through it.
    const bool every = listen == "0.0.0.0";
    // A colon occurs in IPv6 addresses and never in dotted IPv4 ones.
    if (listen.find(':') != std::string::npos) {
        err = "--dlna needs an IPv4 --listen address";
        return false;
    }
    if (opts.interfaces.empty()) {
        if (every) {
            err = "--dlna with --listen on every address needs --dlna-interface to name the network to announce on";
            return false;
        }
        // Addresses are compared as text, so listen has to be written as inet_ntop writes it; a
        // host name matches nothing.
        for (const auto &[name, address] : known)
            if (address == listen)
                out.push_back({name, address});
        if (out.empty())
            err = "no network interface has the address " + listen + "; name one with --dlna-interface";
        return !out.empty();
    }
    // One unusable name fails the whole choice. Names before it may already be in out, so out
    // counts only when the result is true.
    for (const std::string &name : opts.interfaces) {
        auto it = known.find(name);
        if (it == known.end()) {
            err = "--dlna-interface " + terminal_text(name) + ": no such network interface with an IPv4 address";
            return false;
        }
        // With --listen on eth0's address, naming eth0 passes and naming eth1 fails: its clients
        // would be given file URLs that nothing answers.
        if (!every && it->second != listen) {
            err = "--dlna-interface " + name + " has the address " + it->second + ", which --listen " + listen +
                  " does not listen on";
            return false;
        }
        out.push_back({name, it->second});
    }
    return true;
}

// GUPnP's HTTP server takes the number of the port its SSDP socket was given, which another
// program may already hold for TCP: a few tries with new SSDP ports, and that warning muted.
GUPnPContext *open_context(const Interface &iface, std::string &err)
{
    constexpr int kTries = 16;
    // The handler applies to this log domain in the whole process, so it is removed again before
    // the return.
    const guint mute = g_log_set_handler("gupnp-context", G_LOG_LEVEL_WARNING,
                                         [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    GUPnPContext *context = nullptr;
    GInetAddress *address = g_inet_address_new_from_string(iface.address.c_str());
    for (int i = 0; i < kTries && !context; i++) {
        GError *gerr = nullptr;
        // Port 0 lets the system pick a number, so each try can get a different one.
        context = gupnp_context_new_full(iface.name.c_str(), address, 0, GSSDP_UDA_VERSION_1_0, &gerr);
        if (!context) {
            err = "UPnP on " + iface.name + ": " + (gerr ? gerr->message : "cannot start");
            g_clear_error(&gerr);
            continue;
        }
        SoupServer *server = gupnp_context_get_server(context);
        // A context can exist while its HTTP server listens on nothing. Such a context is dropped,
        // and g_clear_object also sets the pointer to null, which keeps the loop trying.
        GSList *listening = server ? soup_server_get_listeners(server) : nullptr;
        if (!listening) {
            err = "UPnP on " + iface.name + ": no free port for its HTTP server";
            g_clear_object(&context);
        }
        // Frees the list's own cells but not the sockets in it, which belong to the server. A null
        // list is allowed.
        g_slist_free(listening);
    }
    g_object_unref(address);
    g_log_remove_handler("gupnp-context", mute);
    // After a failed try followed by a good one err still holds the old text, so the pointer alone
    // tells success.
    return context;
}

void ignore_xml_message(void *, const char *, ...) {}

// libxml2's structured error handler, whose error argument is const in newer releases only.
template <typename Error> void ignore_xml_error(void *, Error) {}

bool write_file(const std::filesystem::path &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // A failed open or write leaves the stream in a failed state. Flushing first makes a full disk
    // show here; the destructor would hide it.
    return bool(f.flush());
}

} // namespace

// Makes the same choice as start and drops the list, so nothing is opened or announced.
bool dlna_interfaces_ok(const DlnaOptions &opts, const std::string &listen_address, std::string &err)
{
    std::vector<Interface> chosen;
    return choose_interfaces(opts, listen_address, chosen, err);
}

// The same settings file and base give the same UUID on every run, so clients take a restarted
// server for the one they know. A change in either makes it a new device to them.
std::string dlna_device_uuid(const std::string &settings_path, const std::string &base)
{
    // The name-based UUID's namespace: this media server's own, fixed once.
    static constexpr unsigned char kNamespace[16] = {0x5b, 0x1f, 0x3c, 0x8e, 0x2a, 0x47, 0x4d, 0x91,
                                                     0x8c, 0x0e, 0x61, 0xd2, 0x7a, 0x93, 0x04, 0xb5};
    std::error_code ec;
    // Relative and absolute spellings of one path should give one UUID, hence the canonical form;
    // weakly_canonical also accepts a path that does not exist yet. If it fails, the path is used
    // as given.
    std::filesystem::path absolute = std::filesystem::weakly_canonical(settings_path, ec);
    const std::string name = (ec ? settings_path : absolute.string()) + "\n" + base;
    std::string input(reinterpret_cast<const char *>(kNamespace), sizeof kNamespace);
    input += name;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // SHA-1 gives 20 bytes, of which the first 16 become the UUID.
    EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha1(), nullptr);
    // Keeps the low four bits and puts 5 in the high ones: 0xAB becomes 0x5B. The next line sets
    // the top two bits to 10 in the same way: 0xFF becomes 0xBF.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50); // version 5
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string out;
    char hex[3];
    for (int i = 0; i < 16; i++) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 hex digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// State shared by the caller's thread and the UPnP thread. start fills in the options and content
// before the thread exists. The thread then builds faces, and the caller reads them only after the
// promise has reported. view is a reference and must outlive the server.
struct DlnaServer::Impl {
    // One interface: its GUPnP context and root device, and the URLs its clients are given.
    struct Face;
    // What a service's signals are connected with.
    struct Bound {
        Impl *impl;
        Face *face;
        const ServiceDescription *described; // the service's actions and variables
    };
    // What one interface owns. Signal handlers hold raw pointers to a Face, so it is kept by
    // unique_ptr and stays put while the faces vector grows. context and root stay null until
    // made, which is how teardown knows what to release.
    struct Face {
        Impl *impl = nullptr;
        Interface iface;
        std::string origin; // serve's file URLs as this interface's clients reach them
        unsigned port = 0;  // the UPnP port
        GUPnPContext *context = nullptr;
        GUPnPRootDevice *root = nullptr;
        // One reference is held for each service, released in teardown.
        std::vector<GUPnPServiceInfo *> services;
        // The handlers are given these addresses too, so each Bound is a separate heap object.
        std::vector<std::unique_ptr<Bound>> bound;
    };

    explicit Impl(DriveView &v) : view(v) {}

    bool build(std::string &err);
    void teardown();
    static void on_action(GUPnPService *, GUPnPServiceAction *action, gpointer data);
    static void on_query(GUPnPService *, char *variable, GValue *value, gpointer data);
    static void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data);
    static void on_got_headers(SoupServerMessage *msg, gpointer data);

    DriveView &view;
    DlnaSetup setup;
    std::vector<Interface> interfaces;
    std::string uuid, name;
    std::filesystem::path folder; // the description and the SCPDs, which GUPnP serves from files
    std::unique_ptr<ContentDirectory> content;
    std::unique_ptr<MediaServerActions> actions;
    GMainContext *main = nullptr;
    GMainLoop *loop = nullptr;
    std::thread thread;
    std::vector<std::unique_ptr<Face>> faces;
};

// Runs on the UPnP thread after its main context became the thread default, because GUPnP attaches
// its sources to that context. Every false return must leave a text in err, since start takes an
// empty one for success.
bool DlnaServer::Impl::build(std::string &err)
{
    for (const Interface &iface : interfaces) {
        auto face = std::make_unique<Face>();
        face->impl = this;
        face->iface = iface;
        face->origin = "http://" + iface.address + ":" + std::to_string(setup.serve_port);
        face->context = open_context(iface, err);
        if (!face->context) {
            // Failure paths also hand the face to faces, so teardown can release whatever it
            // already holds.
            faces.push_back(std::move(face));
            return false;
        }
        GError *gerr = nullptr;
        face->port = gupnp_context_get_port(face->context);
        // Its requests (its own SCPDs, events to the TVs subscribed) stay on the local network: no
        // proxy, and none of the desktop's proxy settings loaded to learn that.
        soup_session_set_proxy_resolver(gupnp_context_get_session(face->context), nullptr);
        g_signal_connect(gupnp_context_get_server(face->context), "request-started",
                         G_CALLBACK(on_request_started), face.get());
        face->root = gupnp_root_device_new(face->context, kDescription, folder.c_str(), &gerr);
        if (!face->root) {
            err = "UPnP device on " + iface.name + ": " + (gerr ? gerr->message : "cannot start");
            g_clear_error(&gerr);
            faces.push_back(std::move(face));
            return false;
        }
        for (const ServiceDescription &described : media_server_services()) {
            // Gives a new reference. Keeping it in services keeps alive the object that the
            // handlers below are connected to.
            GUPnPServiceInfo *service = gupnp_device_info_get_service(GUPNP_DEVICE_INFO(face->root), described.type);
            if (!service) {
                err = std::string("UPnP device without its ") + described.name;
                faces.push_back(std::move(face));
                return false;
            }
            face->bound.push_back(std::make_unique<Bound>(Bound{this, face.get(), &described}));
            // One handler per action: GUPnP answers 401 for an action none is connected to by name.
            for (const ScpdAction &a : described.actions)
                g_signal_connect(service, ("action-invoked::" + std::string(a.name)).c_str(), G_CALLBACK(on_action),
                                 face->bound.back().get());
            g_signal_connect(service, "query-variable", G_CALLBACK(on_query), face->bound.back().get());
            face->services.push_back(service);
        }
        // Announces the device, so it comes after all handlers are connected. With two interfaces
        // the first is announced before the second is built; if the second then fails, teardown
        // withdraws the first.
        gupnp_root_device_set_available(face->root, TRUE);
        faces.push_back(std::move(face));
    }
    return true;
}

// Runs on the UPnP thread, both after the loop has quit and after a failed build.
void DlnaServer::Impl::teardown()
{
    // Byebye first, and a moment for it and for requests under way (GUPnP's own fetch of its SCPDs
    // among them) to finish while every object they call back into still exists.
    for (auto &face : faces)
        if (face->root)
            gupnp_root_device_set_available(face->root, FALSE);
    const gint64 until = g_get_monotonic_time() + kSettleMicroseconds;
    // The loop is not running now, so the context is turned by hand. FALSE makes an iteration
    // return at once when nothing is ready, and the 5 ms sleep keeps the wait from using a full
    // core.
    while (g_get_monotonic_time() < until)
        if (!g_main_context_iteration(main, FALSE))
            g_usleep(5000);
    // Services go before their root device and the device before its context. The faces go last,
    // because the handlers point at them.
    for (auto &face : faces) {
        for (GUPnPServiceInfo *s : face->services)
            g_object_unref(s);
        if (face->root)
            g_object_unref(face->root);
        if (face->context)
            g_object_unref(face->context);
    }
    faces.clear();
}

// Collects the input arguments that the table names, has run answer them, and ends in exactly one
// return call, error or success, which sends the reply.
void DlnaServer::Impl::on_action(GUPnPService *, GUPnPServiceAction *action, gpointer data)
{
    const Bound &b = *static_cast<Bound *>(data);
    const std::string name = gupnp_service_action_get_name(action);
    // With no table entry this is null and result stays at 401; the return on error below then
    // comes before scpd is used again.
    const ScpdAction *scpd = b.described->action(name);
    ActionArgs in;
    ActionResult result{401, "Invalid Action", {}};
    if (scpd) {
        for (const ScpdArgument &arg : scpd->arguments) {
            if (arg.out)
                continue;
            // A string GValue starts out null, and null is not stored. An argument the client left
            // out is therefore missing from in, which read_ui4 reads as 0.
            GValue v = G_VALUE_INIT;
            g_value_init(&v, G_TYPE_STRING);
            gupnp_service_action_get_value(action, arg.name, &v);
            if (const char *text = g_value_get_string(&v))
                in[arg.name] = text;
            g_value_unset(&v);
        }
        result = b.impl->actions->run(b.described->name, name, in, b.face->origin);
    }
    // Called on the UPnP thread, so the log function must allow that. The object id is the
    // client's own text and passes through terminal_text first.
    if (b.impl->setup.log) {
        auto id = in.find("ObjectID");
        b.impl->setup.log("trovik: serve: dlna: " + terminal_text(name) +
                          (id != in.end() ? " " + terminal_text(id->second) : "") +
                          (result.error ? " error " + std::to_string(result.error) : " ok") + "\n");
    }
    if (result.error) {
        gupnp_service_action_return_error(action, static_cast<guint>(result.error), result.error_text.c_str());
        return;
    }
    // In the SCPD's order, whatever the order the action gave them in.
    for (const ScpdArgument &arg : scpd->arguments) {
        if (!arg.out)
            continue;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        // The [] operator gives an empty text for an output that run did not set, so every output
        // argument of the table is answered.
        g_value_set_string(&v, result.out[arg.name].c_str());
        gupnp_service_action_set_value(action, arg.name, &v);
        g_value_unset(&v);
    }
    gupnp_service_action_return_success(action);
}

void DlnaServer::Impl::on_query(GUPnPService *, char *variable, GValue *value, gpointer data)
{
    const Bound &b = *static_cast<Bound *>(data);
    // GUPnP hands over an empty GValue that the handler has to initialise. It is a string for ui4
    // variables too, as all values here are text.
    g_value_init(value, G_TYPE_STRING);
    g_value_set_string(value, b.impl->actions->evented_value(b.described->name, variable).c_str());
}

void DlnaServer::Impl::on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data)
{
    // The headers are not there yet when a request starts, so the test waits for this message's
    // own signal. data is still the Face.
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), data);
}

// Before the body is read: serve's Host test, and the body's size.
void DlnaServer::Impl::on_got_headers(SoupServerMessage *msg, gpointer data)
{
    const Face &face = *static_cast<Face *>(data);
    SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
    HttpRequest req;
    req.version = soup_server_message_get_http_version(msg) == SOUP_HTTP_1_0 ? "HTTP/1.0" : "HTTP/1.1";
    req.local = face.iface.address;
    soup_message_headers_foreach(
        headers,
        [](const char *name, const char *value, gpointer into) {
            // Names are lowercased to make lookups independent of how the client spelled them. The
            // lambda is a C callback and cannot capture, so req comes in through the pointer.
            static_cast<HttpRequest *>(into)->headers.emplace_back(ascii_lower(name), value);
        },
        &req);
    // 0 means the request may go on, which is also the result when no host_test is set. Any other
    // status stands, and the size test below does not replace it.
    int status = face.impl->setup.host_test ? face.impl->setup.host_test(face.iface.address, int(face.port), req) : 0;
    const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    // Chunked bodies and those that end with the connection announce no length, so they are
    // refused outright. A declared length of 65536 passes and 65537 gets 413; a request without a
    // body, such as a GET of the description, passes.
    if (!status && (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF ||
                    (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
                     soup_message_headers_get_content_length(headers) > kBodyLimit)))
        status = 413;
    // A status set at this stage is the answer, and libsoup does not call GUPnP's handler for the
    // message.
    if (status)
        soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
}

DlnaServer::DlnaServer(DriveView &view) : impl_(std::make_unique<Impl>(view)) {}

DlnaServer::~DlnaServer()
{
    stop();
}

// Blocks until the thread has built every interface or failed. Meant for one start per object,
// since choose_interfaces appends to the list it is given.
bool DlnaServer::start(const DlnaSetup &setup, std::string &err, bool &usage)
{
    Impl &m = *impl_;
    m.setup = setup;
    // usage stays true only when the choice of interfaces fails, so the caller can tell a wrong
    // option from a failure at run time.
    usage = true;
    if (!choose_interfaces(setup.opts, setup.listen_address, m.interfaces, err))
        return false;
    usage = false;
    m.uuid = dlna_device_uuid(setup.opts.settings_path, setup.base);
    m.name = setup.opts.name.empty() ? "trovik: " + setup.base : setup.opts.name;
    m.content = std::make_unique<ContentDirectory>(m.view, setup.base, m.name, setup.media);
    // The start time in seconds serves as SystemUpdateID: fixed while the server runs, and
    // different in a run started at a later second.
    m.actions = std::make_unique<MediaServerActions>(*m.content, static_cast<unsigned>(std::time(nullptr)));

    // An array and not a pointer to a literal, because mkdtemp writes the real name over the X's.
    char folder[] = "/tmp/trovik-dlna-XXXXXX";
    if (!mkdtemp(folder)) {
        err = "cannot make a folder for the UPnP description";
        return false;
    }
    m.folder = folder;
    // The first failed write makes the later ones be skipped. The folder is already in m.folder by
    // then, so the destructor's stop removes it.
    bool written = write_file(m.folder / kDescription, device_description(m.name, m.uuid));
    for (const ServiceDescription &s : media_server_services())
        written = written && write_file(m.folder / (std::string(s.name) + ".xml"), scpd_text(s));
    if (!written) {
        err = "cannot write the UPnP description in " + m.folder.string();
        return false;
    }

    m.main = g_main_context_new();
    m.loop = g_main_loop_new(m.main, FALSE);
    std::promise<std::string> started;
    std::future<std::string> outcome = started.get_future();
    m.thread = std::thread([&m, started = std::move(started)]() mutable {
        // Must come before build. It also makes this thread the owner of the context, which is why
        // stop's call is queued for the loop and not run on the caller's thread.
        g_main_context_push_thread_default(m.main);
        // A malformed SOAP body is answered with an error; libxml2 would also print it on stderr.
        xmlInitParser();
        xmlSetGenericErrorFunc(nullptr, ignore_xml_message);
        xmlSetStructuredErrorFunc(nullptr, ignore_xml_error);
        std::string why;
        const bool ok = m.build(why);
        // Set once, on success or failure, because start waits for it. Nothing but an empty text
        // means success.
        started.set_value(ok ? "" : why);
        if (ok)
            g_main_loop_run(m.loop);
        m.teardown();
        g_main_context_pop_thread_default(m.main);
    });
    err = outcome.get();
    if (!err.empty()) {
        // The thread tears down what it built and ends by itself; stop joins it and frees the
        // rest.
        stop();
        return false;
    }
    return true;
}

// May be called again, or before any start: each step tests whether its object exists and resets
// it afterwards. It must not run on the UPnP thread, which would then wait for itself.
void DlnaServer::stop()
{
    Impl &m = *impl_;
    if (m.thread.joinable()) {
        // Run by the loop itself, so a stop that comes before the loop runs is not lost.
        g_main_context_invoke(
            m.main,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return G_SOURCE_REMOVE;
            },
            m.loop);
        // The loop, the context and the folder are in use until the thread has finished its
        // teardown, so they are released only after this.
        m.thread.join();
    }
    if (m.loop)
        g_main_loop_unref(m.loop);
    if (m.main)
        g_main_context_unref(m.main);
    m.loop = nullptr;
    m.main = nullptr;
    if (!m.folder.empty()) {
        // With the error code version a folder that cannot be removed does not throw, which
        // matters because the destructor calls stop.
        std::error_code ec;
        std::filesystem::remove_all(m.folder, ec);
        m.folder.clear();
    }
}

// Taken from the chosen interfaces and not from faces, so the list remains after stop.
std::vector<std::string> DlnaServer::addresses() const
{
    std::vector<std::string> out;
    for (const Interface &i : impl_->interfaces)
        out.push_back(i.address);
    return out;
}

// Reads, for example, "trovik: Music" (uuid:...) on eth0 with its address and UPnP port, one such
// group per interface. After stop there are no faces and the text ends at "on".
std::string DlnaServer::summary() const
{
    std::string out = "\"" + terminal_text(impl_->name) + "\" (uuid:" + impl_->uuid + ") on";
    for (const auto &face : impl_->faces)
        out += " " + face->iface.name + " " + face->iface.address + ":" + std::to_string(face->port);
    return out;
}

} // namespace trovik
