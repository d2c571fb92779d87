// The exported frame: the download refusal, the per-thread slots, transport selection, identity
// queries, the utility exports, the handler table, and the built shared library itself (its dynamic
// symbol table and loading it with dlopen).

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ops_fixture.h"

namespace {

using ops::Gate;
using ops::kGraph;
using ops::kRootChildren;
using ops::OpsTest;

const std::string kRefusal = "{\"error\":\"ONEDRIVE is read-only: download is not supported\"}";
const char kRefusalMsg[] = "ONEDRIVE is read-only: download is not supported";

// ---- download refusal ---------------------------------------------------------------------------------

TEST(FrameDownload, RefusalAtEveryCapacityAndInput)
{
    ASSERT_EQ(kRefusal.size(), 60u);
    struct Cap {
        int32_t cap;
        bool buffer;
        const char *out; // null: the buffer stays untouched
    } caps[] = {
        {61, true, kRefusal.c_str()}, {500, true, kRefusal.c_str()}, {60, true, ""},      {1, true, ""},
        {0, true, nullptr},           {-1, true, nullptr},           {61, false, nullptr}, {0, false, nullptr},
    };
    const char *settings[] = {nullptr, "", "not json", "{}", "{\"ClientId\":\"c\",\"ClientSecret\":\"s\"}"};
    const char *configs[] = {nullptr, "{\"path\":\"/a.flac\"}", "\xFF\xFE"};
    for (int via_table = 0; via_table < 2; via_table++) {
        for (const Cap &c : caps) {
            for (const char *set : settings) {
                for (const char *config : configs) {
                    SCOPED_TRACE(::testing::Message() << (via_table ? "table" : "flat") << " cap " << c.cap
                                                      << (c.buffer ? "" : " no buffer") << " settings "
                                                      << (set ? set : "(null)"));
                    char out[600];
                    memset(out, 'x', sizeof out);
                    out[sizeof out - 1] = '\0';
                    const std::string before(out);
                    char *o = c.buffer ? out : nullptr;
                    int rc = via_table ? zorel_get()->download(nullptr, set, config, o, c.cap)
                                       : trovik_download(set, config, o, c.cap);
                    EXPECT_EQ(rc, ZOREL_E_NOTSUPPORTED);
                    if (c.out) {
                        EXPECT_STREQ(out, c.out);
                        if (!*c.out) {
                            EXPECT_EQ(out[1], 'x'); // only the first byte is written
                        }
                    } else {
                        EXPECT_EQ(std::string(out), before);
                    }
                    EXPECT_STREQ(trovik_last_error(), kRefusalMsg);
                    EXPECT_STREQ(trovik_result_json(), "");
                }
            }
        }
    }
}

TEST(FrameDownload, RefusedWhateverTransportIsSelected)
{
    trovik_set_io(nullptr);
    EXPECT_EQ(trovik_download("{}", "{}", nullptr, 0), ZOREL_E_NOTSUPPORTED);
    trovik_use_fake();
    trovik_fake_reset();
    char out[61];
    EXPECT_EQ(trovik_download("{}", "{}", out, sizeof out), ZOREL_E_NOTSUPPORTED);
    EXPECT_EQ(std::string(out), kRefusal);
    EXPECT_EQ(trovik_fake_calls(nullptr, nullptr), 0);
    trovik_set_io(nullptr);
}

// ---- per-thread slots ---------------------------------------------------------------------------------

TEST(FrameSlots, EmptyBeforeAnyCallAndPrivateToTheirThread)
{
    trovik_download(nullptr, nullptr, nullptr, 0); // fills this thread's slots
    const char *result = nullptr;
    const char *error = nullptr;
    std::string later_error;
    std::thread t([&] {
        result = trovik_result_json();
        error = trovik_last_error();
        EXPECT_NE(result, nullptr);
        EXPECT_NE(error, nullptr);
        EXPECT_STREQ(result, "");
        EXPECT_STREQ(error, "");
        ASSERT_EQ(trovik_parse_items("{\"value\":[]}", nullptr, nullptr, 0), ZOREL_OK);
        later_error = trovik_last_error();
        EXPECT_STREQ(trovik_result_json(), "{\"items\":[]}");
    });
    t.join();
    EXPECT_EQ(later_error, "");
    EXPECT_STREQ(trovik_last_error(), kRefusalMsg);
    EXPECT_STREQ(trovik_result_json(), "");
}

// ---- transport selection --------------------------------------------------------------------------------

class FrameSelection : public OpsTest {
protected:
    void SetUp() override
    {
        OpsTest::SetUp();
        grant();
        route(kRootChildren, 200, ops::page({ops::drive_item("A", "a.flac")}));
    }
    static int list_rc() { return ops::flat_list(ops::settings(), "").rc; }
};

TEST_F(FrameSelection, RecordWithoutARequestFunctionIsRefusedAndTheOldOneStays)
{
    Gate gate;
    ASSERT_EQ(trovik_set_io(&gate.io), ZOREL_OK);
    ASSERT_EQ(list_rc(), ZOREL_OK);
    EXPECT_EQ(gate.methods(), (std::vector<std::string>{"POST", "GET"}));

    Gate other;
    const ambrelix_io no_post = {&other, Gate::get, nullptr, Gate::release};
    const ambrelix_io no_get = {&other, nullptr, Gate::post, Gate::release};
    EXPECT_EQ(trovik_set_io(&no_post), ZOREL_E_CONFIG);
    EXPECT_EQ(trovik_set_io(&no_get), ZOREL_E_CONFIG);
    ASSERT_EQ(list_rc(), ZOREL_OK);
    EXPECT_EQ(gate.methods(), (std::vector<std::string>{"POST", "GET", "GET"}));
    EXPECT_TRUE(other.methods().empty());

    // A record without free_buf is usable: the library releases with free().
    const ambrelix_io no_free = {&other, Gate::get, Gate::post, nullptr};
    ASSERT_EQ(trovik_set_io(&no_free), ZOREL_OK);
    ASSERT_EQ(list_rc(), ZOREL_OK);
    EXPECT_EQ(other.methods(), (std::vector<std::string>{"GET"}));
    EXPECT_EQ(other.released, 0);
}

TEST_F(FrameSelection, RecordReleasedRightAfterSelectionStillWorks)
{
    Gate gate;
    ambrelix_io *record = new ambrelix_io{&gate, Gate::get, Gate::post, Gate::release};
    ASSERT_EQ(trovik_set_io(record), ZOREL_OK);
    memset(record, 0, sizeof *record);
    delete record;
    ops::Outcome o = ops::flat_list(ops::settings(), "");
    ASSERT_EQ(o.rc, ZOREL_OK) << o.error;
    EXPECT_EQ(gate.methods(), (std::vector<std::string>{"POST", "GET"}));
    EXPECT_EQ(gate.released, gate.handed);
}

TEST_F(FrameSelection, NoneSelectedMeansNoTransport)
{
    ASSERT_EQ(trovik_set_io(nullptr), ZOREL_OK);
    ops::Outcome o = ops::flat_list(ops::settings(), "");
    EXPECT_EQ(o.rc, ZOREL_E_NETWORK);
    EXPECT_EQ(o.out, "{\"error\":\"no transport\"}");
    EXPECT_EQ(o.error, "no transport");
    EXPECT_EQ(o.result, "");
    EXPECT_EQ(requests(), 0);

    // The built-in network transport does not exist in this build; the selection stays empty.
    EXPECT_EQ(trovik_io_curl(), nullptr);
    EXPECT_EQ(trovik_use_curl(), ZOREL_E_NOTSUPPORTED);
    EXPECT_EQ(list_rc(), ZOREL_E_NETWORK);
}

TEST_F(FrameSelection, UseCurlLeavesTheSelectionAlone)
{
    ASSERT_EQ(trovik_use_fake(), ZOREL_OK);
    EXPECT_EQ(trovik_use_curl(), ZOREL_E_NOTSUPPORTED);
    EXPECT_EQ(list_rc(), ZOREL_OK);
    EXPECT_EQ(gets(kRootChildren), 1);

    Gate gate;
    ASSERT_EQ(trovik_set_io(&gate.io), ZOREL_OK);
    EXPECT_EQ(trovik_use_curl(), ZOREL_E_NOTSUPPORTED);
    EXPECT_EQ(list_rc(), ZOREL_OK);
    EXPECT_EQ(gate.methods(), (std::vector<std::string>{"GET"})); // the token came from the cache
}

// ---- identity and the handler table --------------------------------------------------------------------

TEST(FrameIdentity, ConstantAnswers)
{
    EXPECT_STREQ(trovik_version(), "1.0.0");
    EXPECT_STREQ(trovik_runtime_type(), "ONEDRIVE");
    EXPECT_EQ(trovik_caps(), 35);
    EXPECT_EQ(trovik_caps() & 0x23, 0x23);

    const zorel_handler *h = zorel_get();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zorel_get(), h);
    EXPECT_STREQ(h->runtime_type, "ONEDRIVE");
    EXPECT_EQ(h->caps, 35u);
    EXPECT_EQ((int32_t)h->caps, trovik_caps());
    EXPECT_NE(h->validate, nullptr);
    EXPECT_NE(h->list, nullptr);
    EXPECT_NE(h->stream_url, nullptr);
    EXPECT_NE(h->download, nullptr);
}

class FrameTable : public OpsTest {};

TEST_F(FrameTable, NullTransportOnTheTableIsNoTransportWhateverIsSelected)
{
    grant();
    route(kRootChildren, 200, ops::page({}));
    const std::string set = ops::settings();
    const zorel_handler *h = zorel_get();
    char out[256];
    struct Call {
        const char *label;
        int rc;
    } calls[] = {
        {"validate", h->validate(nullptr, set.c_str(), out, sizeof out)},
        {"list", h->list(nullptr, set.c_str(), "", out, sizeof out)},
        {"list of a folder", h->list(nullptr, set.c_str(), "/Rock", out, sizeof out)},
        {"stream", h->stream_url(nullptr, set.c_str(), "{\"id\":\"01AB\"}", out, sizeof out)},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.rc, ZOREL_E_NETWORK);
    }
    h->list(nullptr, set.c_str(), nullptr, out, sizeof out);
    EXPECT_STREQ(out, "{\"error\":\"no transport\"}");
    EXPECT_STREQ(trovik_last_error(), "no transport");
    EXPECT_EQ(requests(), 0);

    // The same table with a transport record works.
    ASSERT_EQ(h->list(trovik_io_fake(), set.c_str(), nullptr, out, sizeof out), ZOREL_OK);
    EXPECT_STREQ(out, "{\"items\":[]}");
}

// ---- utility exports ---------------------------------------------------------------------------------------

TEST(FrameUtility, DriveBaseValidatesButDoesNotDependOnTheSettings)
{
    const std::string long_id(257, 'c');
    struct Case {
        const char *settings;
        const char *error; // null: the service root comes back
    } cases[] = {
        {"{}", nullptr},
        {"{\"ClientId\":\"only the id\"}", nullptr},
        {"{\"ClientId\":\"c\",\"ClientSecret\":\"s\"}", nullptr},
        {"{\"Path\":\"/a/../b\"}", nullptr}, // stops at the missing ClientId
        {"{\"RuntimeType\":\"ONEDRIVEB\",\"ClientId\":\"c\",\"ClientSecret\":\"s\",\"Path\":\"Music\"}", nullptr},
        {nullptr, "settings are NULL"},
        {"not json", "settings are not a JSON object"},
        {"[]", "settings are not a JSON object"},
        {"{\"RuntimeType\":\"DROPBOX\"}", "RuntimeType is not ONEDRIVE"},
        {"{\"RuntimeType\":\"onedrive\"}", "RuntimeType is not ONEDRIVE"},
        {"{\"ClientId\":\"c\",\"ClientSecret\":\"s\",\"Path\":\"/a/../b\"}", "Path is not a valid drive path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "(null)");
        const char *kept = trovik_redact("https://h/p?token=abc");
        const std::string kept_text = kept;
        const char *base = trovik_drive_base(c.settings);
        if (!c.error) {
            ASSERT_NE(base, nullptr);
            EXPECT_EQ(std::string(base), kGraph);
            EXPECT_EQ(std::string(trovik_result_json()), kGraph);
            EXPECT_STREQ(trovik_last_error(), "");
        } else {
            EXPECT_EQ(base, nullptr);
            EXPECT_STREQ(trovik_last_error(), c.error);
            EXPECT_STREQ(trovik_result_json(), "");
            EXPECT_EQ(std::string(kept), kept_text); // the scratch text survives a failure
        }
    }
    std::string long_settings = "{\"ClientId\":\"" + long_id + "\",\"ClientSecret\":\"s\"}";
    EXPECT_EQ(trovik_drive_base(long_settings.c_str()), nullptr);
    EXPECT_STREQ(trovik_last_error(), "ClientId is longer than 256 bytes");
    std::string long_scope = "{\"ClientId\":\"c\",\"ClientSecret\":\"s\",\"scope\":\"" + std::string(513, 's') + "\"}";
    EXPECT_EQ(trovik_drive_base(long_scope.c_str()), nullptr);
    EXPECT_STREQ(trovik_last_error(), "scope is longer than 512 bytes");
}

TEST(FrameUtility, RedactMasksSecretsAndTouchesNoResultSlot)
{
    trovik_download(nullptr, nullptr, nullptr, 0);
    struct Case {
        const char *url;
        const char *want;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"https://graph.microsoft.com/v1.0/me/drive/root/children?$top=200",
         "https://graph.microsoft.com/v1.0/me/drive/root/children?$top=200"},
        {"https://dl.example.net/x?Access_Token=eyJ0eXAi.abc&range=1", "https://dl.example.net/x?Access_Token=***&range=1"},
        {"https://user:pass@host.example/p?tempauth=v&pw=1#frag&token=t",
         "https://host.example/p?tempauth=***&pw=***#frag&token=***"},
        {"grant_type=refresh_token&refresh_token=rt&client_id=c&client_secret=s&scope=x",
         "grant_type=refresh_token&refresh_token=***&client_id=c&client_secret=***&scope=x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url ? c.url : "(null)");
        const char *r = trovik_redact(c.url);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.want);
    }
    const char *first = trovik_redact("https://a/?token=1");
    EXPECT_STREQ(first, "https://a/?token=***");
    const char *second = trovik_redact("https://b/?password=2");
    EXPECT_STREQ(second, "https://b/?password=***");
    EXPECT_STREQ(trovik_last_error(), kRefusalMsg);
    EXPECT_STREQ(trovik_result_json(), "");
}

class FrameForget : public OpsTest {};

TEST_F(FrameForget, NextListingAfterForgettingRunsAGrantFirst)
{
    Gate gate;
    ASSERT_EQ(trovik_set_io(&gate.io), ZOREL_OK);
    grant(ops::kAccess, "rt-rotated-Pw2Ld8");
    route(kRootChildren, 200, ops::page({}));
    const std::string set = ops::settings();
    ASSERT_EQ(ops::flat_list(set, "").rc, ZOREL_OK);
    ASSERT_EQ(ops::flat_list(set, "").rc, ZOREL_OK);
    trovik_forget_tokens();
    ASSERT_EQ(ops::flat_list(set, "").rc, ZOREL_OK);
    EXPECT_EQ(gate.methods(), (std::vector<std::string>{"POST", "GET", "GET", "POST", "GET"}));
    // The rotated refresh token was forgotten too: the grant sends the one of the settings again.
    EXPECT_NE(std::string(trovik_fake_last_body(ops::kTokenUrl.c_str())).find(std::string("refresh_token=") + ops::kRefresh),
              std::string::npos);
}

// ---- the built shared library --------------------------------------------------------------------------

std::string read_text(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool ident_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Every function declared with ZOREL_API in the public header: the identifier before the first "("
// that follows each ZOREL_API outside preprocessor lines.
std::set<std::string> header_exports()
{
    std::istringstream in(read_text(TROVIK_INCLUDE_DIR "/zorel.h"));
    std::string line, text;
    while (std::getline(in, line))
        if (line.find('#') == std::string::npos)
            text += line + "\n";
    std::set<std::string> names;
    for (size_t at = text.find("ZOREL_API"); at != std::string::npos; at = text.find("ZOREL_API", at + 1)) {
        size_t paren = text.find('(', at);
        if (paren == std::string::npos)
            break;
        size_t end = paren;
        while (end > at && text[end - 1] == ' ')
            end--;
        size_t begin = end;
        while (begin > at && ident_char(text[begin - 1]))
            begin--;
        names.insert(text.substr(begin, end - begin));
    }
    return names;
}

// The names of the version script's global section.
std::set<std::string> map_exports()
{
    std::string text = read_text(TROVIK_EXPORTS_MAP);
    size_t from = text.find("global:");
    size_t to = text.find("local:");
    EXPECT_NE(from, std::string::npos);
    EXPECT_NE(to, std::string::npos);
    std::set<std::string> names;
    std::string name;
    for (size_t i = from + 7; i < to && i < text.size(); i++) {
        if (ident_char(text[i])) {
            name += text[i];
        } else if (!name.empty()) {
            names.insert(name);
            name.clear();
        }
    }
    return names;
}

// The defined global and weak symbols of the dynamic symbol table of an ELF file of the native class.
std::set<std::string> dynamic_exports(const char *path, std::string *why)
{
    std::string img = read_text(path);
    std::set<std::string> names;
    if (img.size() < sizeof(ElfW(Ehdr)) || memcmp(img.data(), ELFMAG, SELFMAG) != 0 ||
        img[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32)) {
        *why = "not an ELF file of the native class";
        return names;
    }
    ElfW(Ehdr) eh;
    memcpy(&eh, img.data(), sizeof eh);
    if (eh.e_shoff + (size_t)eh.e_shnum * sizeof(ElfW(Shdr)) > img.size()) {
        *why = "section headers out of range";
        return names;
    }
    auto section = [&](size_t i) {
        ElfW(Shdr) sh;
        memcpy(&sh, img.data() + eh.e_shoff + i * sizeof(ElfW(Shdr)), sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; i++) {
        ElfW(Shdr) sh = section(i);
        if (sh.sh_type != SHT_DYNSYM)
            continue;
        ElfW(Shdr) str = section(sh.sh_link);
        if (sh.sh_offset + sh.sh_size > img.size() || str.sh_offset + str.sh_size > img.size()) {
            *why = "symbol table out of range";
            return names;
        }
        for (size_t k = 0; k < sh.sh_size / sizeof(ElfW(Sym)); k++) {
            ElfW(Sym) sym;
            memcpy(&sym, img.data() + sh.sh_offset + k * sizeof(ElfW(Sym)), sizeof sym);
            int bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_name == 0 || sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL || sym.st_name >= str.sh_size)
                continue;
            names.insert(std::string(img.data() + str.sh_offset + sym.st_name));
        }
    }
    if (names.empty())
        *why = "no defined dynamic symbols";
    return names;
}

std::string join(const std::set<std::string> &s)
{
    std::string o;
    for (const std::string &n : s)
        o += (o.empty() ? "" : " ") + n;
    return o;
}

std::set<std::string> minus(const std::set<std::string> &a, const std::set<std::string> &b)
{
    std::set<std::string> d;
    for (const std::string &n : a)
        if (!b.count(n))
            d.insert(n);
    return d;
}

TEST(FrameLibrary, ExportsExactlyTheDeclaredFunctions)
{
    const std::set<std::string> declared = header_exports();
    ASSERT_TRUE(declared.count("zorel_get")) << join(declared);
    ASSERT_TRUE(declared.count("trovik_stream_url")) << join(declared);
    EXPECT_EQ(join(minus(declared, map_exports())), "") << "declared but not in the version script";
    EXPECT_EQ(join(minus(map_exports(), declared)), "") << "in the version script but not declared";

    std::string why;
    const std::set<std::string> exported = dynamic_exports(TROVIK_SHARED_LIB, &why);
    ASSERT_EQ(why, "");
    EXPECT_EQ(join(minus(exported, declared)), "") << "exported but not part of the interface";
    EXPECT_EQ(join(minus(declared, exported)), "") << "part of the interface but not exported";
}

TEST(FrameLibrary, LoadsWithDlopenUnderItsFileName)
{
    const std::string path = TROVIK_SHARED_LIB;
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "libambrelix-ostrivane-onedrive-graph-client.so");
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();

    auto get = (const zorel_handler *(*)(void))dlsym(lib, "zorel_get");
    auto version = (const char *(*)(void))dlsym(lib, "trovik_version");
    auto caps = (int32_t(*)(void))dlsym(lib, "trovik_caps");
    auto download = (int (*)(const char *, const char *, char *, int32_t))dlsym(lib, "trovik_download");
    auto last_error = (const char *(*)(void))dlsym(lib, "trovik_last_error");
    ASSERT_NE(get, nullptr);
    ASSERT_NE(version, nullptr);
    ASSERT_NE(caps, nullptr);
    ASSERT_NE(download, nullptr);
    ASSERT_NE(last_error, nullptr);
    EXPECT_STREQ(get()->runtime_type, "ONEDRIVE");
    EXPECT_EQ(get()->caps, 35u);
    EXPECT_STREQ(version(), "1.0.0");
    EXPECT_EQ(caps(), 35);
    char out[61];
    EXPECT_EQ(download(nullptr, nullptr, out, sizeof out), ZOREL_E_NOTSUPPORTED);
    EXPECT_EQ(std::string(out), kRefusal);
    EXPECT_STREQ(last_error(), kRefusalMsg);

    for (const char *hidden : {"trovik_publish", "h_list", "trovik_cfg_parse", "trovik_io_fake", "trovik_handler",
                               "trovik_buf_json_str", "trovik_io_curl"})
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    dlclose(lib);
}

} // namespace
