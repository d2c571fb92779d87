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
    Answer a = s.list(entry);
    std::vector<ListedItem> items;
    if (a.status == ZOREL_OK && !read_items(a.json, items)) {
        report("ls", "the library's answer is not an item list");
        return s.finish(exit_code_for(ZOREL_E_PROTOCOL));
    }
    // A file lists as nothing: show its own entry instead, as ls does for a file.
    ListedItem file;
    std::string file_json;
    bool is_file = a.status == ZOREL_OK && items.empty() && !entry.is_root() && file_entry(s, entry, file, file_json);
    if (a.status != ZOREL_OK) {
        report("ls", failure_text(entry.text(), a, o.verbose));
        return s.finish(exit_code_for(a.status));
    }
    if (o.json) {
        print((is_file ? "{\"items\":[" + file_json + "]}" : a.json) + "\n");
        return s.finish(kExitOk);
    }
    if (is_file)
        items = {file};
    std::string text = table_row("KIND", "SIZE", "MODIFIED", "NAME");
    long dirs = 0;
    int64_t bytes = 0;
    for (const ListedItem &e : items) {
        text += item_row(e, e.name + (e.dir ? "/" : ""));
        dirs += e.dir;
        bytes += !e.dir && e.size > 0 ? e.size : 0;
    }
    text += summary_line(dirs, static_cast<long>(items.size()) - dirs, bytes);
    return s.finish(print(text) ? kExitOk : kExitLocal);
}

namespace {

// Lists folders on a few threads while the caller prints them in depth-first order: each folder's
// listing is a future, and the folders of a listing are queued as soon as it is read.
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
    std::shared_future<Answer> submit(const EntryRef &folder)
    {
        auto task = std::make_shared<std::packaged_task<Answer()>>([this, folder] {
            progress().folder();
            return s_.list(folder);
        });
        std::shared_future<Answer> f = task->get_future().share();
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

struct TreeWalk {
    Session &s;
    TreeLister lister;
    std::set<std::string> seen;
    long dirs = 0, files = 0;
    int64_t bytes = 0;
    int first_failure = kExitOk;

    struct Node {
        std::string shown;
        int depth;
        std::shared_future<Answer> listing;
    };

    Answer wait(const std::shared_future<Answer> &f)
    {
        while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            stop_if_interrupted();
        return f.get();
    }

    void walk(const Node &node)
    {
        const Options &o = s.options();
        Answer a = wait(node.listing);
        std::vector<ListedItem> items;
        if (a.status == ZOREL_OK && !read_items(a.json, items))
            a = {ZOREL_E_PROTOCOL, "", "the library's answer is not an item list"};
        if (a.status != ZOREL_OK) {
            report("tree", failure_text(node.shown.empty() ? "/" : node.shown, a, o.verbose));
            if (first_failure == kExitOk)
                first_failure = exit_code_for(a.status);
            return;
        }
        // Queue the folders below before printing, so they are listed while this one is written.
        std::vector<std::shared_future<Answer>> below(items.size());
        for (size_t i = 0; i < items.size(); i++) {
            const ListedItem &e = items[i];
            if (e.dir && !(o.depth >= 0 && node.depth >= o.depth) && !e.id.empty() && seen.insert(e.id).second)
                below[i] = lister.submit(EntryRef::id(e.id));
        }
        if (o.json)
            print(a.json + "\n");
        std::vector<std::string> rows;
        for (const ListedItem &e : items) {
            if (!o.json)
                rows.push_back(item_row(e, node.shown + "/" + e.name + (e.dir ? "/" : "")));
            e.dir ? dirs++ : files++;
            bytes += !e.dir && e.size > 0 ? e.size : 0;
        }
        size_t printed = 0;
        auto print_rows = [&](size_t end) {
            std::string text;
            for (; printed < std::min(end, rows.size()); printed++)
                text += rows[printed];
            print(text);
            std::fflush(stdout);
        };
        for (size_t i = 0; i < items.size(); i++) {
            if (!below[i].valid())
                continue;
            // Every row up to this folder is out before the folders below it.
            print_rows(i + 1);
            walk({node.shown + "/" + items[i].name, node.depth + 1, below[i]});
            stop_if_interrupted();
        }
        print_rows(rows.size());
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
    TreeWalk w{s, TreeLister(s, o.jobs), {}, 0, 0, 0, kExitOk};
    w.walk({shown, 0, w.lister.submit(entry)});
    if (!o.json)
        print(summary_line(w.dirs, w.files, w.bytes));
    return s.finish(w.first_failure);
}

} // namespace trovik
