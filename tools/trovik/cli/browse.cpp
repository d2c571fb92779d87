// trovik ls and trovik tree: folder listings as tables or the library's JSON.
#include "cli/commands.h"

#include "base/console.h"
#include "base/drive_path.h"
#include "base/json_util.h"
#include "base/net_text.h"
#include "cli/graph_paging.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "drive/folder_cache.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <thread>

namespace trovik {

bool entry_argument(const Session &s, const char *command, size_t index, EntryRef &entry)
{
    const Options &o = s.options();
    const std::string arg = index < o.args.size() ? o.args[index] : "";
    if (o.id && !arg.empty() && arg.rfind("id:", 0) != 0) {
        entry = EntryRef::id(arg);
        return true;
    }
    std::string err;
    if (!parse_entry_ref(arg, entry, err)) {
        report(command, err);
        return false;
    }
    return true;
}

namespace {

std::string summary_line(long dirs, long files, int64_t bytes)
{
    return std::to_string(dirs) + " folder(s), " + std::to_string(files) + " file(s), " + human_size(bytes) +
           " in files\n";
}

// The one entry of a file named by ls, as a table item and as entry JSON: from its parent folder's
// listing for a path, from the stream answer for an id. false when it is no file after all.
bool file_entry(Session &s, const EntryRef &entry, ListedItem &item, std::string &json)
{
    if (entry.is_id()) {
        Answer a = s.stream_url(entry);
        if (a.status != ZOREL_OK)
            return false;
        JsonDoc doc(a.json);
        item.name = json_str(doc.root(), "name").value_or("");
        item.id = json_str(doc.root(), "id").value_or("");
        item.size = json_int(doc.root(), "size", -1);
        json = "{\"name\":" + json_quote(item.name) + ",\"folder\":false,\"kind\":\"file\",\"size\":" +
               std::to_string(item.size) + ",\"id\":" + json_quote(item.id) + "}";
        return true;
    }
    auto [parent, name] = split_parent(entry.value);
    Answer a = s.list(EntryRef::path(parent));
    JsonDoc doc(a.json);
    yyjson_val *arr = a.status == ZOREL_OK && yyjson_is_obj(doc.root()) ? yyjson_obj_get(doc.root(), "items") : nullptr;
    size_t idx, max;
    yyjson_val *it;
    yyjson_arr_foreach(arr, idx, max, it)
    {
        if (json_str(it, "name").value_or("") != name || json_bool(it, "folder", false))
            continue;
        item = read_item(it);
        json = json_text(it);
        return true;
    }
    return false;
}

} // namespace

int cmd_ls(Session &s)
{
    const Options &o = s.options();
    EntryRef entry;
    if (!entry_argument(s, "ls", 0, entry))
        return kExitUsage;
    show_listing_progress(s.transport(), o);
    progress().folder();
    // The answer stays in the library's result slot: the table reads it there entry by entry, and
    // --json writes it out as it is, so a folder of any size costs its answer and little more.
    std::string_view json;
    Answer a = s.list_in_place(entry, json);
    std::optional<size_t> count = a.status == ZOREL_OK ? listed_entry_count(json) : 0;
    if (!count) {
        report("ls", "the library's answer is not an item list");
        return s.finish(exit_code_for(ZOREL_E_PROTOCOL));
    }
    // A file lists as nothing: show its own entry instead, as ls does for a file. Looking it up is
    // a library call of its own, which takes the result slot: the empty list is kept aside first.
    const std::string empty_list = *count == 0 ? std::string(json) : "";
    if (*count == 0)
        json = empty_list;
    ListedItem file;
    std::string file_json;
    bool is_file = a.status == ZOREL_OK && *count == 0 && !entry.is_root() && file_entry(s, entry, file, file_json);
    if (a.status != ZOREL_OK) {
        report("ls", failure_text(entry.text(), a, o.verbose));
        return s.finish(exit_code_for(a.status));
    }
    if (o.json) {
        StreamedOutput out;
        out.write(is_file ? "{\"items\":[" + file_json + "]}" : json);
        out.write("\n");
        out.finish();
        return s.finish(kExitOk);
    }
    RowPrinter out;
    out.add(table_row("KIND", "SIZE", "MODIFIED", "NAME"));
    long dirs = 0, files = 0;
    int64_t bytes = 0;
    auto add = [&](const ListedItem &e) {
        out.add(item_row(e, e.name + (e.dir ? "/" : "")));
        e.dir ? dirs++ : files++;
        bytes += !e.dir && e.size > 0 ? e.size : 0;
    };
    if (is_file)
        add(file);
    else
        each_listed_entry(json, [&](std::string_view e) { add(listed_item(e)); });
    out.add(summary_line(dirs, files, bytes));
    return s.finish(out.finish() ? kExitOk : kExitLocal);
}

namespace {

// Lists folders on a few threads while the caller prints them in depth-first order: each folder's
// listing is a future, asked for when the folder comes near its turn.
class TreeLister {
public:
    TreeLister(Session &s, int jobs) : s_(s)
    {
        for (int i = 0; i < jobs; i++)
            workers_.emplace_back([this] { work(); });
    }
    ~TreeLister()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : workers_)
            t.join();
    }
    std::future<Answer> submit(const EntryRef &folder)
    {
        auto task = std::make_shared<std::packaged_task<Answer()>>([this, folder] {
            progress().folder();
            return s_.list(folder);
        });
        std::future<Answer> f = task->get_future();
        {
            std::lock_guard<std::mutex> g(m_);
            queue_.push_back([task] { (*task)(); });
        }
        cv_.notify_one();
        return f;
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    Session &s_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// Walks the tree depth first. Listings are asked for ahead of the walk, in the order it will print
// them, but never more than a few per job at a time: memory holds the listings in flight and those
// of the folders being printed, whatever the size of the drive.
struct TreeWalk {
    TreeWalk(Session &session, int jobs)
        : s(session), lister(session, jobs), ahead_limit(2 * static_cast<size_t>(std::max(jobs, 1)))
    {
    }

    Session &s;
    TreeLister lister;
    size_t ahead_limit; // listings asked for and not yet taken by the walk
    std::set<std::string> seen;
    long dirs = 0, files = 0;
    int64_t bytes = 0;
    int first_failure = kExitOk;

    // A folder to be printed below one being printed.
    struct Below {
        size_t row;         // its row in the folder above
        std::string id;
        std::future<Answer> listing; // empty until asked for
    };
    // The folders still to be printed below each folder of the walk's path, deepest last.
    struct Level {
        std::vector<Below> below;
        size_t next = 0;
    };
    std::vector<Level *> path;
    size_t ahead = 0;

    // Asks for the listings next in the walk's order, up to the limit.
    void look_ahead()
    {
        for (auto level = path.rbegin(); level != path.rend() && ahead < ahead_limit; ++level)
            for (size_t i = (*level)->next; i < (*level)->below.size() && ahead < ahead_limit; i++) {
                Below &b = (*level)->below[i];
                if (!b.listing.valid()) {
                    b.listing = lister.submit(EntryRef::id(b.id));
                    ahead++;
                }
            }
    }

    Answer take(std::future<Answer> &f)
    {
        while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            stop_if_interrupted();
        ahead--;
        return f.get();
    }

    void walk(const std::string &shown, int depth, std::future<Answer> listing)
    {
        const Options &o = s.options();
        Answer a = take(listing);
        std::vector<ListedItem> items;
        if (a.status == ZOREL_OK && !read_items(a.json, items))
            a = {ZOREL_E_PROTOCOL, "", "the library's answer is not an item list"};
        if (a.status != ZOREL_OK) {
            report("tree", failure_text(shown.empty() ? "/" : shown, a, o.verbose));
            if (first_failure == kExitOk)
                first_failure = exit_code_for(a.status);
            return;
        }
        Level level;
        for (size_t i = 0; i < items.size(); i++) {
            const ListedItem &e = items[i];
            if (e.dir && !(o.depth >= 0 && depth >= o.depth) && !e.id.empty() && seen.insert(e.id).second)
                level.below.push_back({i, e.id, {}});
        }
        // The folders below are asked for before this one is printed, so they are listed meanwhile.
        path.push_back(&level);
        look_ahead();
        if (o.json)
            print_json(a.json + "\n");
        a.json = std::string();
        for (const ListedItem &e : items) {
            e.dir ? dirs++ : files++;
            bytes += !e.dir && e.size > 0 ? e.size : 0;
        }
        size_t printed = 0;
        auto print_rows = [&](size_t end) {
            std::string text;
            for (; !o.json && printed < end; printed++) {
                const ListedItem &e = items[printed];
                text += item_row(e, shown + "/" + e.name + (e.dir ? "/" : ""));
            }
            print(text);
            std::fflush(stdout);
        };
        for (; level.next < level.below.size(); look_ahead()) {
            Below &b = level.below[level.next++];
            // Every row up to this folder is out before the folders below it.
            print_rows(b.row + 1);
            if (!b.listing.valid()) {
                b.listing = lister.submit(EntryRef::id(b.id));
                ahead++;
            }
            walk(shown + "/" + items[b.row].name, depth + 1, std::move(b.listing));
            stop_if_interrupted();
        }
        path.pop_back();
        print_rows(items.size());
    }
};
} // namespace

int cmd_tree(Session &s)
{
    const Options &o = s.options();
    EntryRef entry;
    if (!entry_argument(s, "tree", 0, entry))
        return kExitUsage;
    catch_interrupts();
    show_listing_progress(s.transport(), o);
    std::string shown = entry.is_root() ? "" : entry.text();
    if (!o.json)
        print(table_head());
    TreeWalk w(s, o.jobs);
    w.ahead++;
    w.walk(shown, 0, w.lister.submit(entry));
    if (!o.json)
        print(summary_line(w.dirs, w.files, w.bytes));
    return s.finish(w.first_failure);
}

} // namespace trovik
