// The admin's state in the demo's database (store.h), shared by every worker
// and host: which session cookies still open /admin, and the wrong passwords
// of each client address.
#pragma once

#include <string>

namespace admin_store {

// The number a session cookie names; a cookie that names another one is
// ended. end_sessions moves it on, ending every session made before.
long long session_generation();
void end_sessions();

// A login attempt from address at now_ms (wall-clock milliseconds). It is
// counted as a failure before the password is checked, in one step for all
// workers, so that attempts sent at the same moment cannot all slip through.
// 0 when the password may be checked, else the milliseconds the address must
// still wait (the attempt is then not counted).
long long claim_login_attempt(const std::string &address, long long now_ms);

// A right password: the address's failures are forgotten.
void forget_login_failures(const std::string &address);

}  // namespace admin_store
