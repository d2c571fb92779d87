/*
 * Makes the call at most twice: only a rotated token earns the second, which takes its settings
 * anew after the kept tokens are dropped.
 */
#include "drive/token_retry.h"

namespace trovik {

Answer with_token_retry(Account &account, const std::function<void()> &forget_tokens,
                        const std::function<Answer(const std::string &settings)> &call)
{
    Answer a = call(account.settings());
    if (a.status == ZOREL_E_AUTH && (account.newer_token_on_disk() || account.rotated_by_this_thread())) {
        forget_tokens();
        a = call(account.settings());
    }
    return a;
}

} // namespace trovik
