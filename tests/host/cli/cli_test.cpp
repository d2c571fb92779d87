/*
 * Feeds word lists to the command line parser inside the test process and checks the outcome, the
 * options filled in and the text printed. The words pass through parse, which turns them into an
 * argv, captures both standard streams around its one call of parse_command_line and hands the
 * result back as a Parsed. Several tests walk a table of cases over that helper. The endpoint
 * tests also set two environment variables, which belong to the whole process and so have to be
 * cleared again.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace trovik {
namespace {

// What one run of the parser left behind. Each call of parse makes a fresh one, so options set by
// an earlier line cannot show up in a later result.
struct Parsed {
    ParseOutcome outcome;
    Options o;
    std::string out, err;
};

Parsed parse(std::vector<const char *> words)
{
    // The program name becomes argv[0], so callers list just what a user types after it; an empty
    // list still gives an argc of 1.
    words.insert(words.begin(), "trovik");
    std::vector<char *> argv;
    for (const char *w : words)
        argv.push_back(const_cast<char *>(w));
    Parsed p{};
    // gtest holds one capture per stream at a time. Both are ended below by their GetCaptured
    // calls, which lets a test call parse again.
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
             // A bare command shows the defaults: no arguments, 1000 items a page and the three
             // flags off.
             EXPECT_TRUE(o.args.empty());
             EXPECT_EQ(o.page_size, 1000);
             EXPECT_FALSE(o.progress || o.quiet || o.json);
         }},
        // Global options go before or after the command.
        {{"--json", "--page-size", "200", "ls", "--id", "X!1", "--quiet", "--progress"}, "ls",
         [](const Options &o) {
             // --id is a flag and takes no value, so the word after it stays the entry.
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
             // Values that begin with a dash, "-10" and a lone "-", are taken as values here and
             // not as options.
             EXPECT_EQ(o.range, "-10");
             EXPECT_EQ(o.output, "-");
         }},
        {{"parse", "-", "--parent", ""}, "parse",
         [](const Options &o) { EXPECT_TRUE(o.parent_set && o.parent.empty()); }},
        {{"serve", "/Music", "--listen", "[::1]:0", "--webdav", "--allow-host", "a", "--allow-host", "b"}, "serve",
         [](const Options &o) {
             EXPECT_EQ(o.serve.listen, "[::1]:0");
             EXPECT_TRUE(o.serve.webdav);
             // --allow-host collects its values in the order given, unlike the options below whose
             // last value wins.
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
        // An assertion, not an expectation: after a failed parse the check would read options that
        // were never filled in.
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
        // A part of the message to look for, not the whole of it.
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
        // Expectations, so one bad case does not hide the ones after it.
        EXPECT_EQ(p.outcome, ParseOutcome::Usage) << c.words[0];
        EXPECT_NE(p.err.find(c.said), std::string::npos) << c.words[0] << ": " << p.err;
        EXPECT_NE(p.err.find("run trovik --help"), std::string::npos) << p.err;
    }
}

TEST(CommandLine, AnOptionGivenTwiceTakesTheLastValue)
{
    // -j and --jobs are two spellings of one option, so 2 and then 4 gives 4. --settings is
    // repeated across the command, once before it and once after.
    Parsed p = parse({"--settings", "a.json", "tree", "-j", "2", "--jobs", "4", "--settings", "b.json", "--depth", "1",
                      "--depth", "3"});
    ASSERT_EQ(p.outcome, ParseOutcome::Run) << p.err;
    EXPECT_EQ(p.o.settings, "b.json");
    EXPECT_EQ(p.o.jobs, 4);
    EXPECT_EQ(p.o.depth, 3);
    p = parse({"stream", "x", "-o", "a", "--output", "b", "--range", "0-1", "--range", "5-"});
    ASSERT_EQ(p.outcome, ParseOutcome::Run) << p.err;
    EXPECT_EQ(p.o.output, "b");
    EXPECT_EQ(p.o.range, "5-");
    p = parse({"parse", "-", "--parent", "P1", "--parent", "P2"});
    ASSERT_EQ(p.outcome, ParseOutcome::Run) << p.err;
    EXPECT_EQ(p.o.parent, "P2");
}

// The endpoints of a Graph on this machine: from the options, else from the environment, and never
// one of them beside the other's built-in default.
void unset_endpoint_variables()
{
    // The parser falls back on these two when the options are absent, so a leftover value would
    // change what a later line means.
    unsetenv("TROVIK_GRAPH_ROOT");
    unsetenv("TROVIK_TOKEN_URL");
}

class Endpoints : public testing::Test {
protected:
    // gtest runs this even when an ASSERT has left the test early, so the variables do not reach
    // the tests that follow in the same process.
    void TearDown() override { unset_endpoint_variables(); }
};

TEST_F(Endpoints, TheEnvironmentNamesThemAndAnOptionBeatsItsVariable)
{
    setenv("TROVIK_GRAPH_ROOT", "http://127.0.0.1:9/v1.0", 1);
    setenv("TROVIK_TOKEN_URL", "http://127.0.0.1:9/common/oauth2/v2.0/token", 1);
    Parsed p = parse({"ls"});
    ASSERT_EQ(p.outcome, ParseOutcome::Run) << p.err;
    EXPECT_EQ(p.o.graph_root, "http://127.0.0.1:9/v1.0");
    EXPECT_EQ(p.o.token_url, "http://127.0.0.1:9/common/oauth2/v2.0/token");
    // Only the graph root is given as an option; the token URL still comes from its variable. Both
    // name this machine, so the pair is accepted.
    p = parse({"--graph-root", "http://[::1]:8/v1.0", "ls"});
    ASSERT_EQ(p.outcome, ParseOutcome::Run) << p.err;
    EXPECT_EQ(p.o.graph_root, "http://[::1]:8/v1.0");
    EXPECT_EQ(p.o.token_url, "http://127.0.0.1:9/common/oauth2/v2.0/token");
}

TEST_F(Endpoints, OneOnThisMachineBesideTheOthersDefaultIsAUsageErrorNamingWhatIsMissing)
{
    struct Case {
        std::vector<const char *> words;
        // Null leaves the variable unset for the case.
        const char *graph_root_variable, *token_url_variable;
        const char *said; // on standard error; "" for a good line
    } cases[] = {
        {{"--graph-root", "http://127.0.0.1:9/v1.0", "ls"}, nullptr, nullptr,
         "--graph-root is on this machine but --token-url is not given"},
        {{"--token-url", "http://localhost:9/common/oauth2/v2.0/token", "validate"}, nullptr, nullptr,
         "--token-url is on this machine but --graph-root is not given"},
        {{"ls"}, "http://127.0.0.1:9/v1.0", nullptr, "$TROVIK_GRAPH_ROOT is on this machine but --token-url"},
        {{"ls"}, nullptr, "http://[::1]:9/t", "(or set $TROVIK_GRAPH_ROOT)"},
        // Both given, or neither on this machine: nothing to refuse.
        {{"--graph-root", "http://127.0.0.1:9/v1.0", "--token-url", "http://127.0.0.1:9/t", "ls"}, nullptr, nullptr,
         ""},
        {{"--graph-root", "https://graph.example/v1.0", "ls"}, nullptr, nullptr, ""},
        {{"ls"}, nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        // Without this a variable set for one case would stay for the next: the line with only a
        // token URL in the environment would find the graph root of the case before it and be
        // accepted.
        unset_endpoint_variables();
        if (c.graph_root_variable)
            setenv("TROVIK_GRAPH_ROOT", c.graph_root_variable, 1);
        if (c.token_url_variable)
            setenv("TROVIK_TOKEN_URL", c.token_url_variable, 1);
        Parsed p = parse(c.words);
        // An empty text marks a good line. It has to be told apart here, since a search for ""
        // succeeds in whatever was printed.
        if (!*c.said) {
            EXPECT_EQ(p.outcome, ParseOutcome::Run) << p.err;
            continue;
        }
        EXPECT_EQ(p.outcome, ParseOutcome::Usage) << c.said;
        EXPECT_NE(p.err.find(c.said), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("run trovik --help"), std::string::npos) << p.err;
    }
}

TEST(CommandLine, NoCommandPrintsTheHelpAsAUsageError)
{
    // The help goes to standard output although the outcome is a usage error.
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
        // Done tells the caller that the answer is already printed and no command is left to run.
        EXPECT_EQ(p.outcome, ParseOutcome::Done) << c.words[0];
        EXPECT_NE(p.out.find(c.printed), std::string::npos) << c.words[0] << ": " << p.out;
    }
}

} // namespace
} // namespace trovik
