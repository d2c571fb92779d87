#include "cli/graph_paging.h"

#include "base/console.h"
#include "base/json_util.h"
#include "base/net_text.h"

namespace trovik {

std::string with_page_size(const std::string &url, int page_size)
{
    size_t q = url.find('?');
    if (q == std::string::npos || url.find("/children") > q || url.find("$skiptoken") != std::string::npos)
        return url;
    for (const QueryField &f : query_fields(std::string_view(url).substr(q + 1))) {
        if (f.has_value && f.name == "$top") {
            const size_t v = q + 1 + f.value_at;
            return url.substr(0, v) + std::to_string(page_size) + url.substr(v + f.value.size());
        }
    }
    return url;
}

long children_page_items(const std::string &url, const Exchange &ex)
{
    if (!ex.answered || ex.status != 200 || url.find("/children") == std::string::npos)
        return -1;
    JsonDoc doc(ex.body);
    yyjson_val *value = yyjson_is_obj(doc.root()) ? yyjson_obj_get(doc.root(), "value") : nullptr;
    return yyjson_is_arr(value) ? static_cast<long>(yyjson_arr_size(value)) : -1;
}

void use_page_size(Transport &t, int page_size)
{
    if (page_size != kLibraryPageSize)
        t.request_url = [page_size](const std::string &url) { return with_page_size(url, page_size); };
}

void show_listing_progress(Transport &t, const Options &o)
{
    if (!progress().start(o.progress, o.quiet))
        return;
    t.on_answer = [](const std::string &url, const Exchange &ex) {
        if (long items = children_page_items(url, ex); items >= 0)
            progress().page(static_cast<size_t>(items));
    };
}

} // namespace trovik
