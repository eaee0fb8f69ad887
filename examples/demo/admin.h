// The admin: a password, a signed session cookie, and the pages that sign in,
// sign out and remove suggestions.
#pragma once

namespace admin {

// Before the workers fork: the admin password from PARVEL_DEMO_ADMIN_PASSWORD,
// or a random one printed on standard output, and the secret that signs
// cookies and CSRF tokens from PARVEL_SECRET, or random bytes, so that every
// worker shares both. False, with a line, when either cannot be had.
bool set_up_credentials();

// /login, /logout, /admin and /suggestions/{id}/delete.
void register_routes();

// True when the request carries a valid session cookie of the admin.
bool signed_in();

}  // namespace admin
