// trovik validate, info, redact and parse: the account and the library itself.
#include "cli/commands.h"

#include "base/console.h"
#include "base/json_util.h"
#include "base/secrets.h"
#include "cli/graph_paging.h"
#include "cli/output.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace trovik {

int cmd_validate(Session &s)
{
    const Options &o = s.options();
    Account &account = *s.account();
    std::string presented;
    {
        JsonDoc before(account.settings());
        for (const char *k : {"refresh_token", "RefreshToken"})
            if (auto v = json_str(before.root(), k))
                presented = *v;
    }
    show_listing_progress(s.transport(), o);
    Answer a = s.validate();
    if (a.status != ZOREL_OK) {
        report("validate", failure_text("", a, o.verbose));
        return s.finish(exit_code_for(a.status));
    }
    JsonDoc doc(a.json);
    auto rt = json_str(doc.root(), "RefreshToken");
    if (!rt)
        rt = json_str(doc.root(), "refresh_token");
    auto id = json_str(doc.root(), "ID");
    std::string type = json_str(doc.root(), "RuntimeType").value_or("?");
    std::string err, notes;
    if (rt && !rt->empty() && *rt != presented) {
        secrets().add(*rt);
        if (account.store_refresh_token(presented, *rt, err))
            notes += "the token endpoint rotated the refresh token; the new one is stored in " + settings_path(o.settings) + "\n";
        else
            warn("the rotated refresh token could not be written back: " + err);
    }
    if (id && !id->empty()) {
        if (account.store_member("ID", *id, err))
            notes += "new settings ID " + *id + " stored in " + settings_path(o.settings) + "\n";
        else
            warn("the new settings ID could not be written: " + err);
    }
    if (o.json)
        print_json(a.json + "\n");
    else
        print("settings are valid: RuntimeType " + type + "\n" + notes);
    return s.finish(kExitOk);
}

int cmd_parse(Session &s)
{
    const Options &o = s.options();
    const std::string &file = o.args[0];
    std::ostringstream body;
    if (file == "-") {
        body << std::cin.rdbuf();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            report("parse", "cannot read " + file + ": " + std::strerror(errno));
            return kExitLocal;
        }
        body << in.rdbuf();
    }
    Answer a = s.library().parse_items(body.str(), o.parent_set ? o.parent.c_str() : nullptr);
    if (a.status != ZOREL_OK) {
        report("parse", file + ": " + a.error);
        return exit_code_for(a.status);
    }
    if (o.json)
        return print_json(a.json + "\n") ? kExitOk : kExitLocal;
    std::vector<ListedItem> items;
    read_items(a.json, items);
    std::string text = table_head();
    for (const ListedItem &e : items)
        text += item_row(e, e.path);
    return print(text) ? kExitOk : kExitLocal;
}

namespace {

// The settings text for info: the file when it can be read, else "{}" (info needs no account).
std::string settings_for_info(Session &s)
{
    const Options &o = s.options();
    if (access(settings_path(o.settings).c_str(), R_OK) != 0 || s.load_account() != kExitOk)
        return "{}";
    return s.account()->settings();
}

std::string sent_to(Session &s, const std::string &url)
{
    std::string target, err;
    if (!s.transport().rewrite(url, target, err))
        return " (refused: " + err + ")";
    return target != url ? " (sent to " + target + ")" : "";
}

} // namespace

int cmd_info(Session &s)
{
    const Options &o = s.options();
    Library &lib = s.library();
    std::string settings = settings_for_info(s);
    std::string base_err;
    const char *base = lib.drive_base(settings.c_str(), base_err);
    std::string base_text = base ? base : "";
    const zorel_handler *t = lib.table();
    if (o.json)
        return print_json("{\"library\":" + json_quote(lib.file()) + ",\"version\":" + json_quote(lib.version()) +
                     ",\"runtime_type\":" + json_quote(lib.runtime_type()) + ",\"caps\":" +
                     std::to_string(lib.caps()) + ",\"table_runtime_type\":" +
                     json_quote(t->runtime_type ? t->runtime_type : "") + ",\"table_caps\":" +
                     std::to_string(t->caps) + ",\"drive_base\":" + (base ? json_quote(base_text) : "null") + "}\n")
                   ? kExitOk
                   : kExitLocal;
    char caps[64];
    std::snprintf(caps, sizeof caps, "%" PRId32 " (0x%" PRIx32 ")", lib.caps(), static_cast<uint32_t>(lib.caps()));
    std::string text = "library        " + lib.file() + "\n";
    text += std::string("version        ") + lib.version() + "\n";
    text += std::string("runtime type   ") + lib.runtime_type() + "\n";
    text += std::string("caps           ") + caps + "\n";
    text += std::string("handler table  ") + (t->runtime_type ? t->runtime_type : "?") + ", caps " +
            std::to_string(t->caps) + "\n";
    text += base ? "graph root     " + base_text + sent_to(s, base_text) + "\n"
                 : "graph root     - (" + base_err + ")\n";
    text += std::string("token URL      ") + kTokenUrl + sent_to(s, kTokenUrl) + "\n";
    return print(text) ? kExitOk : kExitLocal;
}

int cmd_redact(Session &s)
{
    const Options &o = s.options();
    std::string r = s.library().redact(o.args[0].c_str());
    return (o.json ? print_json(json_quote(r) + "\n") : print(r + "\n")) ? kExitOk : kExitLocal;
}

} // namespace trovik
