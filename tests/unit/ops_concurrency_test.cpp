// Many threads running the operations through the flat exports at once, sharing the token cache and
// the scripted transport: each thread must receive its own answers in its own buffers and slots.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ops_fixture.h"

namespace {

using namespace ops;

// Twice the four client ids handed out in SetUp, so threads t and t + 4 run with identical
// settings text and may need a token for the same client at the same moment.
constexpr int kThreads = 8;
// The rounds cycle through four operations: with 30, the list and stream cases run 8 times per
// thread and the other two 7 times.
constexpr int kRounds = 30;

struct Expect {
    std::string set;
    std::string folder, list_url, list_answer;
    std::string entry, item_url, stream_answer;
    std::string missing, missing_error;
    std::string validate_set, validate_answer;
};

// Records the first mismatch seen by any thread.
struct Failures {
    std::mutex m;
    std::atomic<int> count{0};
    std::string first;
    // fetch_add hands the old value 0 to a single thread, so first is written at most once; the
    // tests read it without the lock after joining the workers.
    void note(const std::string &what)
    {
        if (count.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> hold(m);
            first = what;
        }
    }
    void check(bool ok, int t, const char *what, const std::string &got)
    {
        if (!ok)
            note("thread " + std::to_string(t) + " " + what + ": " + got);
    }
};

class OpsConcurrency : public OpsTest {
protected:
    std::vector<Expect> ex;

    void SetUp() override
    {
        OpsTest::SetUp();
        grant(kAccess, "", 3600);
        route(kRootChildren, 200, page({drive_item("R", "root.flac")}));
        for (int t = 0; t < kThreads; t++) {
            Expect e;
            const std::string n = std::to_string(t);
            e.set = settings("", "cid-conc-" + std::to_string(t % 4));
            e.folder = "/T" + n;
            e.list_url = kGraph + "/me/drive/root:/T" + n + ":/children?$top=200";
            const std::string p2 = e.list_url + "&$skiptoken=" + n;
            // The second page repeats the id of b.flac under the name "dup" and ends with c.flac,
            // whose size is the thread number. The ids carry that number too, so an answer that
            // reaches the wrong thread shows up in the comparison.
            route(e.list_url, 200, page({drive_item("t" + n + "-a", "a" + n + ".flac"), drive_item("t" + n + "-b", "b.flac")}, p2));
            route(p2, 200, page({drive_item("t" + n + "-b", "dup"), drive_item("t" + n + "-c", "c.flac", R"("size":)" + n)}));
            e.entry = "{\"path\":\"/T" + n + "/c.flac\"}";
            e.item_url = kGraph + "/me/drive/root:/T" + n + "/c.flac";
            route(e.item_url, 200,
                  drive_item("t" + n + "-c", "c.flac", "\"size\":" + n + ",\"@microsoft.graph.downloadUrl\":\"https://dl.example/t" + n + "\""));
            e.missing = "/Missing" + n;
            e.validate_set = settings("\"ID\":\"acc-" + n + "\"", "cid-conc-" + std::to_string(t % 4));
            ex.push_back(e);
        }
        // The answers each operation gives when it runs alone.
        for (Expect &e : ex) {
            // These lone runs also fill the token cache and add one request to the list and item
            // routes, which the counts at the end of the first test include.
            Outcome l = flat_list(e.set, e.folder.c_str());
            ASSERT_EQ(l.rc, ZOREL_OK) << l.error;
            e.list_answer = l.out;
            Outcome s = flat_stream(e.set, e.entry.c_str());
            ASSERT_EQ(s.rc, ZOREL_OK) << s.error;
            e.stream_answer = s.out;
            Outcome m = flat_list(e.set, e.missing.c_str());
            ASSERT_EQ(m.rc, ZOREL_E_NOTFOUND);
            e.missing_error = m.error;
            Outcome v = flat_validate(e.validate_set);
            ASSERT_EQ(v.rc, ZOREL_OK) << v.error;
            e.validate_answer = v.out;
        }
        // The threads are later compared with these recorded answers, so a recording that was
        // itself mixed up would go unnoticed; samples from threads 3 and 5 are therefore checked
        // against literal values.
        ASSERT_NE(ex[3].list_answer.find("\"id\":\"t3-c\""), std::string::npos);
        ASSERT_EQ(ex[3].list_answer.find("\"id\":\"t2-"), std::string::npos);
        ASSERT_NE(ex[5].stream_answer.find("https://dl.example/t5"), std::string::npos);
    }
};

TEST_F(OpsConcurrency, ThreadsListAndResolveThroughTheFlatExportsWithTheirOwnAnswers)
{
    Failures f;
    auto worker = [&](int t) {
        const Expect &e = ex[t];
        std::vector<char> buf(1 << 16);
        for (int i = 0; i < kRounds; i++) {
            // Thread 0 empties the shared cache in rounds 5, 15 and 25, while the other threads
            // may be in the middle of an operation.
            if (t == 0 && i % 10 == 5)
                trovik_forget_tokens(); // concurrent grants refill the cache
            switch (i % 4) {
            case 0: {
                int rc = trovik_list(e.set.c_str(), e.folder.c_str(), buf.data(), (int32_t)buf.size());
                f.check(rc == ZOREL_OK, t, "list status", trovik_last_error());
                f.check(buf.data() == e.list_answer, t, "list buffer", buf.data());
                f.check(trovik_result_json() == e.list_answer, t, "list result slot", trovik_result_json());
                f.check(*trovik_last_error() == '\0', t, "list error slot", trovik_last_error());
                break;
            }
            case 1: {
                int rc = trovik_stream_url(e.set.c_str(), e.entry.c_str(), nullptr, 0);
                f.check(rc == ZOREL_OK, t, "stream status", trovik_last_error());
                f.check(trovik_result_json() == e.stream_answer, t, "stream result slot", trovik_result_json());
                f.check(*trovik_last_error() == '\0', t, "stream error slot", trovik_last_error());
                break;
            }
            case 2: {
                int rc = trovik_list(e.set.c_str(), e.missing.c_str(), nullptr, 0);
                f.check(rc == ZOREL_E_NOTFOUND, t, "missing folder status", trovik_last_error());
                f.check(trovik_last_error() == e.missing_error, t, "missing folder error slot", trovik_last_error());
                // The round before was a stream call that filled this slot (round 2 follows round
                // 1), so an empty text shows that the failure cleared it.
                f.check(*trovik_result_json() == '\0', t, "missing folder result slot", trovik_result_json());
                break;
            }
            default: {
                int rc = trovik_validate(e.validate_set.c_str(), buf.data(), (int32_t)buf.size());
                f.check(rc == ZOREL_OK, t, "validate status", trovik_last_error());
                f.check(buf.data() == e.validate_answer, t, "validate buffer", buf.data());
                break;
            }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t);
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(f.count.load(), 0) << f.first;

    // Every request reached its own route: once alone, then once per round that asked for it.
    const int lists = (kRounds + 3) / 4;
    const int streams = (kRounds + 2) / 4;
    for (int t = 0; t < kThreads; t++) {
        SCOPED_TRACE(t);
        EXPECT_EQ(gets(ex[t].list_url), 1 + lists);
        EXPECT_EQ(gets(ex[t].item_url), 1 + streams);
    }
    // Just a lower bound: the four client ids need one grant each, and how many more follow a
    // cleared cache depends on timing.
    EXPECT_GE(grants(), 4);
}

TEST_F(OpsConcurrency, TransportReplacedWhileOperationsRun)
{
    Gate a, b;
    std::atomic<bool> stop{false};
    Failures f;
    // Selected before any thread starts, so that no request bypasses both logs and the total below
    // adds up.
    ASSERT_EQ(trovik_set_io(&a.io), ZOREL_OK);
    std::thread switcher([&] {
        for (int i = 0; !stop.load(); i++)
            trovik_set_io(i % 2 ? &a.io : &b.io);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                int rc = trovik_stream_url(ex[t].set.c_str(), ex[t].entry.c_str(), nullptr, 0);
                f.check(rc == ZOREL_OK, t, "stream status", trovik_last_error());
                f.check(trovik_result_json() == ex[t].stream_answer, t, "stream result slot", trovik_result_json());
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    // The switcher is stopped after the workers have joined, so the transport keeps changing for
    // as long as they run.
    stop = true;
    switcher.join();
    EXPECT_EQ(f.count.load(), 0) << f.first;
    std::lock_guard<std::mutex> ha(a.m), hb(b.m);
    // A log also holds POST lines, so the total of 8 * 30 = 240 leaves room for one GET per call
    // and no grant: the tokens come from the cache filled in SetUp.
    EXPECT_EQ(a.log.size() + b.log.size(), (size_t)(kThreads * kRounds));
    EXPECT_EQ(a.released + b.released, a.handed + b.handed);
}

} // namespace
