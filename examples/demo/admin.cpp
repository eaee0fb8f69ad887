// The admin signs in with a password at /login, which the library's session
// then holds; with it, /admin lists the suggestions, each with a button that
// removes it. The library checks every form's CSRF token before its handler
// runs. Wrong passwords slow down the address they come from, and signing out
// ends the session on the server: both are kept in the database, so every
// worker knows them.
#include "admin.h"

#include "admin_store.h"
#include "client_address.h"
#include "form_key.h"
#include "page.h"
#include "shelf.h"

#include <parvel.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace admin {
namespace {

using site::HeapText;
using site::PageContext;
using site::taken;

constexpr const char *kPasswordVariable = "PARVEL_DEMO_ADMIN_PASSWORD";
constexpr const char *kPasswordHashVariable = "PARVEL_DEMO_ADMIN_PASSWORD_HASH";
constexpr const char *kSecretVariable = "PARVEL_SECRET";
// Random bytes of a password made at start: 16 characters of base64.
constexpr size_t kRandomPasswordBytes = 12;
constexpr size_t kRandomSecretBytes = PARVEL_MIN_SECRET_LENGTH;

// The session key of the admin's sign-in: the session generation it was made
// in and the time it ends, "GENERATION UNTIL". Signing out moves the
// generation on, so a copy of the session kept from before opens nothing.
constexpr const char *kAdminKey = "admin";
// A stolen session works until it ends: a working day at most, however long
// the session itself lasts.
constexpr long long kSignInSeconds = 8LL * 60 * 60;

constexpr const char *kPasswordField = "password";

constexpr const char *kSignedIn = "Signed in: the suggestions can be removed here.";
constexpr const char *kSignedOut = "Signed out.";
constexpr const char *kSuggestionRemoved = "The suggestion was removed from the shelf.";

// The admin page may not be framed by any page, nor load or send anything
// but to this site.
constexpr const char *kFrameOptions = "DENY";
constexpr const char *kAdminContentPolicy =
    "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'; object-src 'none'";
constexpr long long kMillisecondsPerSecond = 1000;

// The password is kept only as its Argon2id hash, made at start or given;
// every worker inherits it.
std::string password_hash;

bool is_password(const std::string &attempt) {
    const PasswordCheck check = parvel_password_verify(password_hash.c_str(), attempt.c_str());
    return check == PARVEL_PASSWORD_OK || check == PARVEL_PASSWORD_NEEDS_REHASH;
}

std::string random_text(size_t bytes) {
    std::string random(bytes, '\0');
    randombytes_buf(random.data(), random.size());
    std::string text(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char *>(random.data()),
                      random.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    text.resize(std::strlen(text.c_str()));
    sodium_memzero(random.data(), random.size());
    return text;
}

bool is_set(const char *value) { return value != nullptr && *value != '\0'; }

bool hash_password(const char *password) {
    const HeapText hash{parvel_password_hash(password)};
    if (!hash) return false;
    password_hash = hash.get();
    return true;
}

// A given hash is checked once here, so that a mistyped one stops the demo
// rather than refusing every sign-in.
bool use_given_hash(const char *hash) {
    if (parvel_password_verify(hash, "") == PARVEL_PASSWORD_BAD_HASH) {
        std::fprintf(stderr, "demo: %s does not hold an Argon2 hash string\n", kPasswordHashVariable);
        return false;
    }
    password_hash = hash;
    return true;
}

// The hash from PARVEL_DEMO_ADMIN_PASSWORD_HASH, or the hash of
// PARVEL_DEMO_ADMIN_PASSWORD, or of a random password printed on standard
// output.
bool set_up_password() {
    const char *given_hash = std::getenv(kPasswordHashVariable);
    const char *chosen = std::getenv(kPasswordVariable);
    if (is_set(given_hash) && is_set(chosen)) {
        std::fprintf(stderr, "demo: set %s or %s, not both\n", kPasswordVariable, kPasswordHashVariable);
        return false;
    }
    if (is_set(given_hash)) return use_given_hash(given_hash);
    if (is_set(chosen)) return hash_password(chosen);
    std::string password = random_text(kRandomPasswordBytes);
    const bool hashed = hash_password(password.c_str());
    if (hashed)
        std::printf("demo: admin password for this run: %s (set %s to choose one)\n", password.c_str(),
                    kPasswordVariable);
    sodium_memzero(password.data(), password.size());
    return hashed;
}

// PARVEL_SECRET, when set, is used as it is (the library refuses one that is
// too short, with its line); otherwise random bytes for this run, so that
// sessions and tokens made by one worker verify in every other.
bool set_up_secret() {
    const char *chosen = std::getenv(kSecretVariable);
    if (chosen != nullptr) {
        if (parvel_set_secret(chosen, std::strlen(chosen)) == 0) return true;
        std::fprintf(stderr, "demo: %s does not hold a usable secret\n", kSecretVariable);
        return false;
    }
    std::array<unsigned char, kRandomSecretBytes> secret{};
    randombytes_buf(secret.data(), secret.size());
    const int result = parvel_set_secret(reinterpret_cast<const char *>(secret.data()), secret.size());
    sodium_memzero(secret.data(), secret.size());
    return result == 0;
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

long long now_seconds() { return now_ms() / kMillisecondsPerSecond; }

struct SignIn {
    long long generation = 0;
    long long until_seconds = 0;
};

std::optional<long long> parse_number(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The session's value is the demo's own, signed by the library: a value of
// another form is no sign-in.
std::optional<SignIn> parse_sign_in(std::string_view value) {
    const size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::optional<long long> generation = parse_number(value.substr(0, blank));
    const std::optional<long long> until = parse_number(value.substr(blank + 1));
    if (!generation || !until) return std::nullopt;
    return SignIn{*generation, *until};
}

// A new session, with a new id, holds the sign-in: an id planted in the
// browser before is not the one that opens /admin.
void start_session() {
    session_clear();
    const std::string value =
        std::to_string(admin_store::session_generation()) + " " + std::to_string(now_seconds() + kSignInSeconds);
    if (session_set(kAdminKey, value.c_str()) != 0) throw std::runtime_error("the session could not be started");
    flash("success", kSignedIn);
}

// Whole seconds, rounded up, so that a client that waits them is let in.
long long seconds_to_wait(long long wait_ms) { return (wait_ms + kMillisecondsPerSecond - 1) / kMillisecondsPerSecond; }

void send_login_page(int status, const char *error) {
    PageContext ctx;
    ctx.set("error", error);  // {{if error}}: shown when not empty
    ctx.set_form_token();
    site::send_page(status, "login.html", "Sign in", ctx);
}

void send_wait_page(long long wait_ms) {
    const std::string seconds = std::to_string(seconds_to_wait(wait_ms));
    add_response_header("Retry-After", seconds.c_str());
    const std::string message =
        "Too many wrong passwords from your address: wait " + seconds + " s before the next try.";
    send_login_page(site::kTooManyRequests, message.c_str());
}

void show_login(const UrlParams &) { send_login_page(site::kOk, ""); }

// A right password starts a session and opens the admin page; a wrong one
// gets the form again with a 403. While the address must wait, nothing is
// checked and the form comes back with a 429. An empty password is never the
// right one and costs nothing. The password is taken as it was sent, blanks
// and all: it is no text to trim.
void log_in(const UrlParams &) {
    const std::optional<std::string> attempt = taken(get_form_value(kPasswordField));
    if (!attempt || attempt->empty()) {
        send_login_page(site::kForbidden, "Wrong password.");
        return;
    }
    const std::string address = site::client_address();
    if (const long long wait_ms = admin_store::claim_login_attempt(address, now_ms())) {
        send_wait_page(wait_ms);
        return;
    }
    if (!is_password(*attempt)) {
        send_login_page(site::kForbidden, "Wrong password.");
        return;
    }
    admin_store::forget_login_failures(address);
    start_session();
    send_redirect_status(site::kSeeOther, "/admin");
}

// Ends every session of the admin, not only this browser's. A visitor's
// form, valid as it may be, ends none.
void log_out(const UrlParams &) {
    if (signed_in()) admin_store::end_sessions();
    session_clear();
    flash("info", kSignedOut);
    send_redirect_status(site::kSeeOther, "/");
}

void show_admin(const UrlParams &) {
    if (!signed_in()) {
        send_redirect_status(site::kSeeOther, "/login");
        return;
    }
    const std::vector<shelf::Book> suggestions = shelf::suggestions();
    PageContext ctx;
    ctx.set_rows("suggestions", site::rows_of(suggestions));  // {{if suggestions}}: not empty
    ctx.set("shelf_summary", shelf::summary());
    ctx.set_form_token();
    // One key for the page's forms: a removal is recorded with its key and id.
    ctx.set("form_key", site::new_form_key());
    add_response_header("X-Frame-Options", kFrameOptions);
    add_response_header("Content-Security-Policy", kAdminContentPolicy);
    site::send_page(site::kOk, "admin.html", "Admin", ctx);
}

// POST /suggestions/{id}/delete, from the admin page or the book's own page.
void remove_suggestion(const UrlParams &params) {
    if (!signed_in()) {
        site::send_forbidden_page("Only the admin removes suggestions: sign in first.");
        return;
    }
    const std::string_view id = params.count > 0 ? params.params[0].value : "";
    const std::optional<std::string> form_key = site::submitted_form_key();
    if (!form_key) {
        site::send_error_page(site::kBadRequest, "Bad request", "This form is out of date",
                              "Reload the page and send the form again.");
        return;
    }
    // A removal sent again is answered as the first time.
    if (shelf::remove(id, *form_key) == store::RemoveOutcome::missing) {
        PageContext ctx;
        ctx.set("book_id", std::string(id));
        site::send_page(site::kNotFound, "book_missing.html", "No such book", ctx);
        return;
    }
    flash("success", kSuggestionRemoved);
    send_redirect_status(site::kSeeOther, "/admin");
}

}  // namespace

bool set_up_credentials() {
    if (sodium_init() < 0) {
        std::fputs("demo: the crypto library (libsodium) failed to start\n", stderr);
        return false;
    }
    return set_up_secret() && set_up_password();
}

bool signed_in() {
    const std::optional<std::string> value = taken(session_get(kAdminKey));
    if (!value) return false;
    const std::optional<SignIn> sign_in = parse_sign_in(*value);
    return sign_in && sign_in->generation == admin_store::session_generation() &&
           now_seconds() < sign_in->until_seconds;
}

void register_routes() {
    set_route("GET", "/login", site::guarded<show_login>);
    set_route("POST", "/login", site::guarded<log_in>);
    set_route("POST", "/logout", site::guarded<log_out>);
    set_route("GET", "/admin", site::guarded<show_admin>);
    set_route("POST", "/suggestions/{id}/delete", site::guarded<remove_suggestion>);
}

}  // namespace admin
