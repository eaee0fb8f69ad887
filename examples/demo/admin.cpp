// The admin signs in with a password at /login and gets a signed session
// cookie; with it, /admin lists the suggestions, each with a button that
// removes it. Every form carries a CSRF token. Wrong passwords slow down the
// address they come from, and signing out ends the session on the server:
// both are kept in the database, so every worker knows them.
#include "admin.h"

#include "admin_store.h"
#include "client_address.h"
#include "page.h"
#include "shelf.h"

#include <parvel.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace admin {
namespace {

using site::HeapText;
using site::PageContext;
using site::taken;

constexpr const char *kPasswordVariable = "PARVEL_DEMO_ADMIN_PASSWORD";
constexpr const char *kSecretVariable = "PARVEL_SECRET";
// Random bytes of a password made at start: 16 characters of base64.
constexpr size_t kRandomPasswordBytes = 12;
constexpr size_t kRandomSecretBytes = PARVEL_MIN_SECRET_LENGTH;

constexpr const char *kSessionCookie = "session";
// The value is "admin:" and the session generation it was made in: signing
// out moves the generation on, so a copy of the cookie kept from before opens
// nothing.
constexpr std::string_view kSessionPrefix = "admin:";
// A stolen session cookie works until it expires: a working day at most.
constexpr long long kSessionSeconds = 8LL * 60 * 60;

constexpr const char *kPasswordField = "password";

// The admin page may not be framed by any page, nor load or send anything
// but to this site.
constexpr const char *kFrameOptions = "DENY";
constexpr const char *kAdminContentPolicy =
    "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'; object-src 'none'";
constexpr long long kMillisecondsPerSecond = 1000;

// The password is kept only as its hash: a submitted one is hashed the same
// way and the two hashes compared in constant time, so neither the time of
// the comparison nor a memory dump tells the password.
using Digest = std::array<unsigned char, crypto_generichash_BYTES>;
Digest password_digest{};

Digest digest_of(std::string_view text) {
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char *>(text.data()),
                       text.size(), nullptr, 0);
    return digest;
}

bool is_password(std::string_view attempt) {
    const Digest digest = digest_of(attempt);
    return sodium_memcmp(digest.data(), password_digest.data(), digest.size()) == 0;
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

void set_up_password() {
    const char *chosen = std::getenv(kPasswordVariable);
    if (chosen != nullptr && *chosen != '\0') {
        password_digest = digest_of(chosen);
        return;
    }
    std::string password = random_text(kRandomPasswordBytes);
    password_digest = digest_of(password);
    std::printf("demo: admin password for this run: %s (set %s to choose one)\n", password.c_str(),
                kPasswordVariable);
    sodium_memzero(password.data(), password.size());
}

// PARVEL_SECRET, when set, is used as it is (the library refuses one that is
// too short, with its line); otherwise random bytes for this run, so that
// signed cookies and tokens made by one worker verify in every other.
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

std::string session_value() { return std::string(kSessionPrefix) + std::to_string(admin_store::session_generation()); }

void start_session() {
    CookieOptions options{};
    options.path = "/";
    options.http_only = true;
    options.secure = site::https_mode();
    options.same_site = COOKIE_SAME_SITE_LAX;
    options.has_max_age = true;
    options.max_age = kSessionSeconds;
    set_signed_cookie(kSessionCookie, session_value().c_str(), &options);
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Whole seconds, rounded up, so that a client that waits them is let in.
long long seconds_to_wait(long long wait_ms) { return (wait_ms + kMillisecondsPerSecond - 1) / kMillisecondsPerSecond; }

// The body is read before any answer, so that the connection is never
// closed on unread bytes; false when it could not be had.
bool read_form() {
    size_t length = 0;
    const HeapText body{get_body(&length)};
    return body != nullptr;
}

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
// right one and costs nothing.
void log_in(const UrlParams &) {
    if (!read_form()) {
        send_login_page(site::kBadRequest, "The form could not be read.");
        return;
    }
    if (!site::form_token_is_valid()) {
        site::send_forbidden_page(site::kFormTokenRefused);
        return;
    }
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

// Ends every session of the admin, not only this browser's cookie. A
// visitor's form, valid as it may be, ends none.
void log_out(const UrlParams &) {
    if (!read_form() || !site::form_token_is_valid()) {
        site::send_forbidden_page(site::kFormTokenRefused);
        return;
    }
    if (signed_in()) admin_store::end_sessions();
    delete_cookie(kSessionCookie, "/");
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
    add_response_header("X-Frame-Options", kFrameOptions);
    add_response_header("Content-Security-Policy", kAdminContentPolicy);
    site::send_page(site::kOk, "admin.html", "Admin", ctx);
}

// POST /suggestions/{id}/delete, from the admin page or the book's own page.
void remove_suggestion(const UrlParams &params) {
    if (!read_form() || !site::form_token_is_valid()) {
        site::send_forbidden_page(site::kFormTokenRefused);
        return;
    }
    if (!signed_in()) {
        site::send_forbidden_page("Only the admin removes suggestions: sign in first.");
        return;
    }
    const std::string_view id = params.count > 0 ? params.params[0].value : "";
    if (!shelf::remove(id)) {
        PageContext ctx;
        ctx.set("book_id", std::string(id));
        site::send_page(site::kNotFound, "book_missing.html", "No such book", ctx);
        return;
    }
    send_redirect_status(site::kSeeOther, "/admin");
}

}  // namespace

bool set_up_credentials() {
    if (sodium_init() < 0) {
        std::fputs("demo: the crypto library (libsodium) failed to start\n", stderr);
        return false;
    }
    if (!set_up_secret()) return false;
    set_up_password();
    return true;
}

bool signed_in() {
    const std::optional<std::string> session = taken(get_signed_cookie(kSessionCookie));
    return session && *session == session_value();
}

void register_routes() {
    set_route("GET", "/login", site::guarded<show_login>);
    set_route("POST", "/login", site::guarded<log_in>);
    set_route("POST", "/logout", site::guarded<log_out>);
    set_route("GET", "/admin", site::guarded<show_admin>);
    set_route("POST", "/suggestions/{id}/delete", site::guarded<remove_suggestion>);
}

}  // namespace admin
