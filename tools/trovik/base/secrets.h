// Every secret the run knows of (client secret, refresh and access tokens), and the mask that
// anything printed, logged or served passes through first. A secret is masked in its raw form and
// in the forms a request or an echoing server writes it: percent-encoded and form-encoded.
#ifndef TROVIK_TOOL_SECRETS_H
#define TROVIK_TOOL_SECRETS_H

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace trovik {

class Secrets {
public:
    // Texts shorter than 4 bytes are not taken: masking them would garble ordinary words.
    void add(std::string_view secret);
    std::string mask(std::string_view text) const;

private:
    mutable std::mutex lock_;
    std::set<std::string> forms_;
};

// The process's one set of secrets.
Secrets &secrets();

// Keeps secrets out of core dumps and away from other processes of the user: the process is made
// non-dumpable (no core file, no ptrace attach by the user's other processes).
void protect_process_memory();

} // namespace trovik

#endif
