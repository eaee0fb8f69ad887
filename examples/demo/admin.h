// The admin: a password, a sign-in held in the library's session, and the
// pages that sign in, sign out and remove suggestions.
#pragma once

namespace admin {

// Before the workers fork: the secret that signs sessions and CSRF tokens
// from PARVEL_SECRET, or random bytes, and the Argon2id hash of the admin
// password, given in PARVEL_DEMO_ADMIN_PASSWORD_HASH or made from
// PARVEL_DEMO_ADMIN_PASSWORD, or from a random password printed on standard
// output, so that every worker shares both. False, with a line, when either
// cannot be had.
bool set_up_credentials();

// /login, /logout, /admin and /suggestions/{id}/delete.
void register_routes();

// True when the request's session holds the admin's sign-in, made since the
// last sign-out and less than 8 hours ago.
bool signed_in();

}  // namespace admin
