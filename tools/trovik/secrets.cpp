/*
 * Keeps a shared set of secret strings and replaces their occurrences in text with three
 * asterisks. add() stores a secret raw and percent-encoded, with hex digits in either case and
 * with "+" for a space, so that an encoded echo is caught too; mask() searches a copy of the text
 * for these forms. One lock guards the set for both.
 */
#include "secrets.h"

#include "net_text.h"

#include <algorithm>
#include <cctype>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <vector>

namespace trovik {

namespace {

// s percent-encoded with lower-case hex digits, as some servers echo it.
std::string lower_hex(std::string s)
{
    for (size_t i = 0; i + 2 < s.size(); i++)
        if (s[i] == '%') {
            s[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
            s[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 2])));
        }
    return s;
}

} // namespace

void Secrets::add(std::string_view secret)
{
    // A shorter value would match ordinary text all over; the empty string would be found at every
    // position.
    if (secret.size() < 4)
        return;
    std::string raw(secret);
    std::string encoded = percent_encode(raw);
    std::string form = encoded;
    for (size_t p = form.find("%20"); p != std::string::npos; p = form.find("%20", p + 1))
        form.replace(p, 3, "+");
    std::lock_guard<std::mutex> g(lock_);
    for (std::string f : {raw, encoded, lower_hex(encoded), form, lower_hex(form)})
        forms_.insert(std::move(f));
}

std::string Secrets::mask(std::string_view text) const
{
    std::string s(text);
    std::lock_guard<std::mutex> g(lock_);
    // Longer forms first, so a form that contains another is masked whole.
    std::vector<const std::string *> order;
    for (const std::string &f : forms_)
        order.push_back(&f);
    std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->size() > b->size(); });
    // The search resumes behind the asterisks just written, so the loop moves on with each hit.
    for (const std::string *f : order)
        for (size_t p = s.find(*f); p != std::string::npos; p = s.find(*f, p + 3))
            s.replace(p, f->size(), "***");
    return s;
}

Secrets &secrets()
{
    static Secrets s;
    return s;
}

void protect_process_memory()
{
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace trovik
