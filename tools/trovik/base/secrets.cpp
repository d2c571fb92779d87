#include "base/secrets.h"

#include "base/net_text.h"

#include <algorithm>
#include <cctype>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <vector>

namespace trovik {

namespace {

constexpr size_t kShortestHead = 8; // shorter heads of a secret are too likely to be ordinary text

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

// Masks the head of secret that ends the line ending at line_end; returns the line's new end.
size_t mask_cut_head(std::string &s, size_t line_end, const std::string &secret)
{
    if (secret.size() <= kShortestHead || line_end < kShortestHead)
        return line_end;
    std::string_view head(secret.data(), kShortestHead);
    size_t from = line_end > secret.size() - 1 ? line_end - (secret.size() - 1) : 0;
    for (size_t p = s.find(head, from); p != std::string::npos && p + kShortestHead <= line_end;
         p = s.find(head, p + 1)) {
        if (s.compare(p, line_end - p, secret, 0, line_end - p) == 0) {
            s.replace(p, line_end - p, "***");
            return p + 3;
        }
    }
    return line_end;
}

} // namespace

void Secrets::add(std::string_view secret)
{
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
    for (const std::string *f : order)
        for (size_t p = s.find(*f); p != std::string::npos; p = s.find(*f, p + 3))
            s.replace(p, f->size(), "***");
    // A message cut to its byte cap may end in the head of a secret: a line that ends in the first
    // 8 or more bytes of one has them masked too.
    for (size_t end = s.find('\n');; end = s.find('\n', end + 1)) {
        size_t line_end = end == std::string::npos ? s.size() : end;
        for (const std::string *f : order)
            line_end = mask_cut_head(s, line_end, *f);
        if (end == std::string::npos)
            break;
        end = line_end;
    }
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
