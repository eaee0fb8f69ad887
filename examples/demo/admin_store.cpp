#include "admin_store.h"

#include "store.h"

#include <algorithm>
#include <optional>

namespace admin_store {
namespace {

// Five wrong passwords in a row cost nothing; after the fifth the address
// waits a second, and each further failure doubles the wait, up to about
// seventeen minutes.
constexpr long long kFreeFailures = 5;
constexpr long long kFirstDelayMs = 1000;
constexpr long long kMaxDoublings = 10;
// Failures this old are forgotten: a mistyped password last week costs nothing today.
constexpr long long kForgetAfterMs = 24LL * 60 * 60 * 1000;

long long delay_after(long long failures) {
    if (failures < kFreeFailures) return 0;
    return kFirstDelayMs << std::min(failures - kFreeFailures, kMaxDoublings);
}

}  // namespace

long long session_generation() { return store::backend().session_generation(); }

void end_sessions() { store::backend().end_sessions(); }

long long claim_login_attempt(const std::string &address, long long now_ms) {
    long long wait_ms = 0;
    store::backend().update_login_failures(
        address, now_ms, now_ms - kForgetAfterMs,
        [&](const store::LoginFailures &earlier) -> std::optional<store::LoginFailures> {
            if (now_ms < earlier.blocked_until_ms) {
                wait_ms = earlier.blocked_until_ms - now_ms;
                return std::nullopt;
            }
            const long long count = earlier.count + 1;
            const long long delay = delay_after(count);
            return store::LoginFailures{count, now_ms, delay > 0 ? now_ms + delay : 0};
        });
    return wait_ms;
}

void forget_login_failures(const std::string &address) { store::backend().forget_login_failures(address); }

}  // namespace admin_store
