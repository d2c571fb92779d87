/*
 * Turns a request body into a kind and a list of property names. parse_propfind runs expat over
 * the whole body in one call, and the handlers share one ParseState through the user data pointer,
 * tracking depth and noting which forms and names appear. The handlers judge what a single event
 * can show; how the forms combine is checked after parsing, when the flags are final.
 */
#include "webdav/webdav_propfind.h"

#include <expat.h>

#include <algorithm>
#include <memory>

namespace trovik {

namespace {

// expat hands a namespaced name as "URI<sep>local"; URIs hold no space, and local names never do.
constexpr char kSeparator = ' ';

PropName split_name(const XML_Char *qualified)
{
    std::string_view s(qualified);
    size_t sep = s.rfind(kSeparator);
    if (sep == std::string_view::npos)
        return {"", std::string(s)};
    return {std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
}

bool is_dav(const PropName &n, std::string_view local)
{
    return n.ns == "DAV:" && n.name == local;
}

// The depth field counts open elements: 1 is the root, 2 a form, 3 a property name. The in field
// says which kind of depth 2 element is open, so that names are gathered only below prop and
// include.
struct ParseState {
    XML_Parser parser = nullptr;
    PropfindParse failure = PropfindParse::Ok;
    int depth = 0;
    enum class In { Other, Prop, Include } in = In::Other;
    bool allprop = false, propname = false, prop = false, include = false;
    std::vector<PropName> props;

    // XML_Parse reports a stopped parse as a plain error, so failure is what tells a refusal made
    // here from a syntax error.
    void stop(PropfindParse why)
    {
        failure = why;
        XML_StopParser(parser, XML_FALSE);
    }
};

void on_start(void *data, const XML_Char *qualified, const XML_Char **)
{
    auto *st = static_cast<ParseState *>(data);
    PropName n = split_name(qualified);
    st->depth++;
    if (st->depth == 1) {
        if (!is_dav(n, "propfind"))
            st->stop(PropfindParse::Malformed);
    } else if (st->depth == 2) {
        // Elements of other names inside propfind are extensions and are ignored.
        st->in = ParseState::In::Other;
        if (is_dav(n, "allprop")) {
            st->allprop = true;
        } else if (is_dav(n, "propname")) {
            st->propname = true;
        } else if (is_dav(n, "prop")) {
            st->prop = true;
            st->in = ParseState::In::Prop;
        } else if (is_dav(n, "include")) {
            st->include = true;
            st->in = ParseState::In::Include;
        }
    } else if (st->depth == 3 && st->in != ParseState::In::Other) {
        // Tested ahead of the limit, so with 256 names held a repeat is dropped quietly and only a
        // new name gives TooMany.
        if (std::find(st->props.begin(), st->props.end(), n) != st->props.end())
            return;
        if (st->props.size() == kPropfindPropLimit)
            st->stop(PropfindParse::TooMany);
        else
            st->props.push_back(std::move(n));
    }
}

void on_end(void *data, const XML_Char *)
{
    auto *st = static_cast<ParseState *>(data);
    if (--st->depth == 1)
        st->in = ParseState::In::Other;
}

// A PROPFIND body never needs a document type; refusing any keeps every entity unexpanded.
void on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
    static_cast<ParseState *>(data)->stop(PropfindParse::Malformed);
}

// Entities are declared inside a document type, so on_doctype is reached first and this handler is
// a second barrier.
void on_entity(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *, const XML_Char *,
               const XML_Char *, const XML_Char *)
{
    static_cast<ParseState *>(data)->stop(PropfindParse::Malformed);
}

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

} // namespace

PropfindParse parse_propfind(std::string_view body, PropfindBody &out)
{
    out = PropfindBody{};
    if (body.empty())
        return PropfindParse::Ok;
    if (body.size() > kPropfindBodyLimit)
        return PropfindParse::TooLarge;

    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, kSeparator));
    if (!parser)
        return PropfindParse::Malformed;
    ParseState st;
    st.parser = parser.get();
    XML_SetUserData(st.parser, &st);
    XML_SetElementHandler(st.parser, on_start, on_end);
    XML_SetStartDoctypeDeclHandler(st.parser, on_doctype);
    XML_SetEntityDeclHandler(st.parser, on_entity);
    XML_SetParamEntityParsing(st.parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // The size fits an int because the limit was tested above. XML_TRUE marks the body as final,
    // so one that ends with elements still open is an error.
    if (XML_Parse(st.parser, body.data(), static_cast<int>(body.size()), XML_TRUE) != XML_STATUS_OK)
        return st.failure == PropfindParse::Ok ? PropfindParse::Malformed : st.failure;

    // Exactly one of the three forms; include goes only with allprop.
    if (st.allprop + st.propname + st.prop != 1 || (st.include && !st.allprop))
        return PropfindParse::Malformed;
    // The sum above counts true flags: allprop with prop gives 2 and no known form gives 0, both
    // refused. Exactly one is set here, so the last branch can only mean prop.
    out.kind = st.allprop ? PropfindBody::Kind::AllProp
             : st.propname ? PropfindBody::Kind::PropName
                           : PropfindBody::Kind::Prop;
    if (out.kind != PropfindBody::Kind::PropName)
        out.props = std::move(st.props);
    return PropfindParse::Ok;
}

} // namespace trovik
