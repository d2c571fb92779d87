/*
 * Checks how a chosen page size gets into the requests for a folder's children and how the items
 * of an answered page are counted. The size is written into the URL by with_page_size, which
 * use_page_size installs as a hook on the transport. Counting reads the URL and the exchange
 * together, since only a good answer to a children request is a page.
 */
#include "cli/graph_paging.h"

#include <gtest/gtest.h>

namespace trovik {
namespace {

TEST(GraphPaging, OnlyAFoldersFirstChildrenRequestGetsThePageSize)
{
    const std::string root = "http://127.0.0.1:9/v1.0/me/drive";
    struct Case {
        std::string url, sent;
    } cases[] = {
        {root + "/root/children?$top=200", root + "/root/children?$top=1000"},
        {root + "/root:/A%20B:/children?$select=id&$top=200&$expand=x",
         root + "/root:/A%20B:/children?$select=id&$top=1000&$expand=x"},
        // Later pages follow the service's next link as it is.
        {root + "/root/children?$top=200&$skiptoken=abc", root + "/root/children?$top=200&$skiptoken=abc"},
        {root + "/root/children", root + "/root/children"},
        {root + "/root/children?x$top=5", root + "/root/children?x$top=5"},
        {root + "/items/X!1?$top=200", root + "/items/X!1?$top=200"},
        {root + "/root?q=/children&$top=200", root + "/root?q=/children&$top=200"},
    };
    // An unchanged URL is the expected result for the last five cases: x$top is not a parameter
    // named $top, and a /children inside the query is not the end of the path.
    for (const Case &c : cases)
        EXPECT_EQ(with_page_size(c.url, 1000), c.sent) << c.url;
}

TEST(GraphPaging, TheLibrarysOwnPageSizeLeavesRequestsAlone)
{
    Transport t{TransportOptions{}};
    use_page_size(t, kLibraryPageSize);
    EXPECT_FALSE(t.request_url);
    use_page_size(t, 7);
    // Asserted because the next step calls the hook, which has to be set by then.
    ASSERT_TRUE(t.request_url);
    EXPECT_EQ(t.request_url("https://h/v1.0/me/drive/root/children?$top=200"),
              "https://h/v1.0/me/drive/root/children?$top=7");
}

TEST(GraphPaging, APageCountsTheItemsOfItsValueArray)
{
    const std::string children = "https://h/v1.0/me/drive/root/children?$top=200";
    auto answered = [](long status, std::string body) {
        Exchange ex;
        ex.answered = true;
        ex.status = status;
        ex.body = std::move(body);
        return ex;
    };
    struct Case {
        std::string url;
        Exchange ex;
        // 0 is an empty page; -1 means there is no page to count, as with a 404, a body that is
        // not JSON or a request never answered.
        long items;
    } cases[] = {
        {children, answered(200, R"({"value":[{"id":"a"},{"id":"b"},{"id":"c"}],"@odata.nextLink":"x"})"), 3},
        {children, answered(200, R"({"value":[]})"), 0},
        {children, answered(200, R"({"value":{}})"), -1},
        {children, answered(200, "not json"), -1},
        {children, answered(404, R"({"value":[1]})"), -1},
        {children, Exchange{}, -1},
        {"https://h/v1.0/me/drive/items/X!1", answered(200, R"({"value":[1]})"), -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(children_page_items(c.url, c.ex), c.items) << c.url << " " << c.ex.body;
}

} // namespace
} // namespace trovik
