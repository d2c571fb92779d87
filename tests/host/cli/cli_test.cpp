#include "cli/cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trovik {
namespace {

struct Parsed {
    ParseOutcome outcome;
    Options o;
    std::string out, err;
};

Parsed parse(std::vector<const char *> words)
{
    words.insert(words.begin(), "trovik");
    std::vector<char *> argv;
    for (const char *w : words)
        argv.push_back(const_cast<char *>(w));
    Parsed p{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), p.o);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

TEST(CommandLine, GoodLinesSetTheCommandAndItsOptions)
{
    struct Case {
        std::vector<const char *> words;
        const char *command;
        std::function<void(const Options &)> check;
    } cases[] = {
        {{"ls"}, "ls",
         [](const Options &o) {
             EXPECT_TRUE(o.args.empty());
             EXPECT_EQ(o.page_size, 1000);
             EXPECT_FALSE(o.progress || o.quiet || o.json);
         }},
        // Global options go before or after the command.
        {{"--json", "--page-size", "200", "ls", "--id", "X!1", "--quiet", "--progress"}, "ls",
         [](const Options &o) {
             EXPECT_EQ(o.args, std::vector<std::string>{"X!1"});
             EXPECT_TRUE(o.json && o.id && o.quiet && o.progress);
             EXPECT_EQ(o.page_size, 200);
         }},
        {{"tree", "/A", "--depth", "2", "-j", "4"}, "tree",
         [](const Options &o) {
             EXPECT_EQ(o.depth, 2);
             EXPECT_EQ(o.jobs, 4);
         }},
        {{"stream", "/a.wav", "--range", "-10", "-o", "-"}, "stream",
         [](const Options &o) {
             EXPECT_EQ(o.range, "-10");
             EXPECT_EQ(o.output, "-");
         }},
        {{"parse", "-", "--parent", ""}, "parse",
         [](const Options &o) { EXPECT_TRUE(o.parent_set && o.parent.empty()); }},
        {{"serve", "/Music", "--listen", "[::1]:0", "--webdav", "--allow-host", "a", "--allow-host", "b"}, "serve",
         [](const Options &o) {
             EXPECT_EQ(o.serve.listen, "[::1]:0");
             EXPECT_TRUE(o.serve.webdav);
             EXPECT_EQ(o.serve.allow_hosts, (std::vector<std::string>{"a", "b"}));
         }},
        {{"--timeout", "5", "mount", "/Music", "/mnt", "--daemon"}, "mount",
         [](const Options &o) {
             EXPECT_EQ(o.args, (std::vector<std::string>{"/Music", "/mnt"}));
             EXPECT_EQ(o.timeout_s, 5);
             EXPECT_TRUE(o.mount.daemon);
         }},
        {{"login", "--client-id", "C", "--runtime-type", "ONEDRIVEB", "--port", "0"}, "login",
         [](const Options &o) {
             EXPECT_EQ(o.login.client_id, "C");
             EXPECT_EQ(o.login.runtime_type, "ONEDRIVEB");
         }},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.words);
        ASSERT_EQ(p.outcome, ParseOutcome::Run) << c.command << ": " << p.err;
        EXPECT_EQ(p.o.command, c.command);
        EXPECT_EQ(p.err, "");
        c.check(p.o);
    }
}

TEST(CommandLine, BadLinesAreUsageErrorsThatSaySoOnStandardError)
{
    struct Case {
        std::vector<const char *> words;
        const char *said; // on standard error
    } cases[] = {
        {{"frobnicate"}, "not expected: frobnicate"},
        {{"ls", "a", "b"}, "ENTRY: At Most 1"},
        {{"stream"}, "ENTRY is required"},
        {{"mount"}, "PATHS is required"},
        {{"--page-size", "0", "ls"}, "--page-size: Value 0 not in range 1 to 1000"},
        {{"stream", "a", "--range", "9-x"}, "--range takes A-B, A- or -N"},
        {{"ls", "--depth", "2"}, "not expected: --depth"}, // a tree option
        {{"login", "--runtime-type", "OTHER"}, "--runtime-type: OTHER not in"},
        {{"--retries", "11", "validate"}, "--retries: Value 11"},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.words);
        EXPECT_EQ(p.outcome, ParseOutcome::Usage) << c.words[0];
        EXPECT_NE(p.err.find(c.said), std::string::npos) << c.words[0] << ": " << p.err;
        EXPECT_NE(p.err.find("run trovik --help"), std::string::npos) << p.err;
    }
}

TEST(CommandLine, NoCommandPrintsTheHelpAsAUsageError)
{
    Parsed p = parse({});
    EXPECT_EQ(p.outcome, ParseOutcome::Usage);
    EXPECT_NE(p.out.find("Exit codes:"), std::string::npos) << p.out;
}

TEST(CommandLine, HelpVersionAndReferenceAreDone)
{
    struct Case {
        std::vector<const char *> words;
        const char *printed; // on standard output
    } cases[] = {
        {{"--version"}, "trovik 1.1.0"},
        {{"stream", "--help"}, "--range"},
        {{"--markdown-reference"}, "| `trovik mount [FOLDER] MOUNTPOINT` |"},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.words);
        EXPECT_EQ(p.outcome, ParseOutcome::Done) << c.words[0];
        EXPECT_NE(p.out.find(c.printed), std::string::npos) << c.words[0] << ": " << p.out;
    }
}

} // namespace
} // namespace trovik
