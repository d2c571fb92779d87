// A library call made with the account's current settings, tried once more after an
// authentication failure that a second call can mend. Every trovik process of a user shares the
// settings file, so another process (or another thread's grant) may rotate the refresh token a
// call presented: the file then holds the newer token. And the library renews only an access
// token it kept, so one refused on its first use, right after the call's own grant, is final to
// it. A second failure is final: the account's lock around grants makes the second call's grant
// present the newest token.
#ifndef TROVIK_TOOL_TOKEN_RETRY_H
#define TROVIK_TOOL_TOKEN_RETRY_H

#include "account/account.h"
#include "base/answer.h"

#include <functional>
#include <string>

namespace trovik {

// Runs call with account.settings(); after ZOREL_E_AUTH, when the file now holds a newer refresh
// token or the call's own grant rotated it, runs forget_tokens (the library's kept tokens are of
// the refused ones) and call once more.
Answer with_token_retry(Account &account, const std::function<void()> &forget_tokens,
                        const std::function<Answer(const std::string &settings)> &call);

} // namespace trovik

#endif
