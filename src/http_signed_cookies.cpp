// Signed cookies and the CSRF token. A signed cookie's value is one URL-safe
// base64 text (no padding) of
//
//     expiry (8 bytes, big-endian seconds since 1970) | value | HMAC-SHA256
//
// where the HMAC covers a purpose tag, the cookie's name, the expiry and the
// value under the application's secret, so a reader notices any change, a
// copy under another name, an expired cookie and a foreign secret alike.
// Everything new is signed under the current secret; the previous secrets of
// a rotation still verify. The CSRF token is an HMAC of the random text that
// the browser's signed CSRF cookie carries; csrf_valid also wants that
// cookie alone and an unsafe request from the site's own origin, since a
// sibling host can fetch a cookie and token of its own and plant the cookie.
// Every primitive is libsodium's; the cookies travel through the ordinary
// queue and lookup (set_cookie_with_options, get_cookie).
#include "parvel.h"
#include "csrf_origin.h"
#include "http_session.h"
#include "http_request_record.h"
#include "https_mode.h"
#include "parvel_internal.h"
#include "http_signing.h"
#include "parvel_log_text.h"
#include "parvel_owners.h"
#include "parvel_results.h"

#include <sodium.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

namespace {

constexpr size_t kMinimumSecretLength = PARVEL_MIN_SECRET_LENGTH;
constexpr size_t kMaxPreviousSecrets = PARVEL_MAX_PREVIOUS_SECRETS;
constexpr const char *kSecretVariable = "PARVEL_SECRET";

// How long a signed cookie stays valid when its options give no max_age.
constexpr long long kDefaultSignedLifetimeSeconds = 7LL * 24 * 60 * 60;

constexpr size_t kExpiryBytes = 8;
constexpr size_t kMacBytes = crypto_auth_hmacsha256_BYTES;
constexpr int kBase64Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// The exported queue's fields: a cookie text longer than these would be cut,
// and a cut signed value never verifies, so longer ones are refused.
constexpr size_t kCookieNameCapacity = sizeof PendingCookie::name - 1;
constexpr size_t kCookieValueCapacity = sizeof PendingCookie::value - 1;

// Characters of the unpadded base64 text of a number of bytes.
constexpr size_t base64_length(size_t bytes) { return sodium_base64_ENCODED_LEN(bytes, kBase64Variant) - 1; }

// The most bytes whose base64 text fits a cookie value: 191 bytes, 255 characters.
constexpr size_t kLargestSignedBlob = kCookieValueCapacity * 3 / 4;
static_assert(base64_length(kLargestSignedBlob) <= kCookieValueCapacity &&
                  base64_length(kLargestSignedBlob + 1) > kCookieValueCapacity,
              "the largest signed blob is the most that fits a cookie value");
constexpr size_t kSignedOverhead = kExpiryBytes + kMacBytes;
static_assert(kLargestSignedBlob - kSignedOverhead == PARVEL_MAX_SIGNED_VALUE_LENGTH,
              "the header names the longest signed value");
constexpr size_t kMaxSignedValueLength = PARVEL_MAX_SIGNED_VALUE_LENGTH;

// The purpose tags keep a cookie's MAC and a CSRF token's MAC apart; their
// terminating zero is hashed too, so no tag is the start of another input.
constexpr char kCookiePurpose[] = "parvel signed cookie 1";
constexpr char kCsrfPurpose[] = "parvel csrf token 1";
// A token made while the browser has a session also covers the session's id,
// so a token of one session is refused in another (and after a logout).
constexpr char kSessionCsrfPurpose[] = "parvel csrf token 2";

// The browser's CSRF cookie: random bytes as text, signed, hidden from
// scripts and kept out of requests that other sites make in the background;
// "__Host-parvel_csrf" in HTTPS mode (library_cookie).
constexpr const char *kCsrfCookieBaseName = "parvel_csrf";
constexpr size_t kCsrfRandomBytes = 32;
constexpr size_t kCsrfRandomTextLength = base64_length(kCsrfRandomBytes);
constexpr long long kCsrfCookieLifetimeSeconds = 7LL * 24 * 60 * 60;
constexpr size_t kCsrfTokenLength = base64_length(kMacBytes);

constexpr const char *kNoSecretHint = "No secret set (parvel_set_secret or PARVEL_SECRET).";

using parvel::HeapText;
using parvel::copy_for_caller;

using HmacKey = crypto_auth_hmacsha256_state;

// The secrets, kept only as HMAC states after their keys have been absorbed;
// every MAC starts from a copy of one. The current one signs and verifies;
// the previous ones (a ring: the next one added replaces the oldest) only
// verify. What was refused is kept for the start warning.
struct SigningKeys {
    HmacKey current;
    bool present;
    bool environment_read;  // PARVEL_SECRET was looked at, or a secret was set
    HmacKey previous[kMaxPreviousSecrets];
    size_t previous_count;
    size_t oldest_previous;  // the slot the next one goes to once the ring is full
    bool call_refused;       // a parvel_set_secret call was refused while no secret was in force
    bool environment_refused;
    size_t environment_length;  // of the refused PARVEL_SECRET
};
SigningKeys signing_keys = {};
bool secret_warning_written = false;

// Which of the secrets verified a signed text.
enum class SignedUnder { Nothing, Current, Previous };

bool crypto_started(const char *caller) noexcept {
    static bool started = false;
    if (started) return true;
    if (sodium_init() < 0) {
        std::fprintf(stderr, "[ERROR] %s: The crypto library (libsodium) failed to start.\n", caller);
        return false;
    }
    started = true;
    return true;
}

// The key state is wiped before it is replaced, so that nothing of the old
// secret stays in memory.
void absorb_key(HmacKey &key, const void *secret, size_t length) noexcept {
    sodium_memzero(&key, sizeof key);
    crypto_auth_hmacsha256_init(&key, static_cast<const unsigned char *>(secret), length);
}

bool install_secret(const char *caller, const void *secret, size_t length) noexcept {
    if (!crypto_started(caller)) return false;
    absorb_key(signing_keys.current, secret, length);
    signing_keys.present = true;
    signing_keys.environment_read = true;
    return true;
}

void add_previous_key(const void *secret, size_t length) noexcept {
    if (signing_keys.previous_count < kMaxPreviousSecrets) {
        absorb_key(signing_keys.previous[signing_keys.previous_count++], secret, length);
        return;
    }
    absorb_key(signing_keys.previous[signing_keys.oldest_previous], secret, length);
    signing_keys.oldest_previous = (signing_keys.oldest_previous + 1) % kMaxPreviousSecrets;
}

// The lines of parvel_set_secret and parvel_add_previous_secret for a
// secret they refuse; caller names the function.
bool secret_refused(const char *caller, const char *secret, size_t length) noexcept {
    if (secret == nullptr) {
        std::fprintf(stderr, "[ERROR] %s: Refused a null secret.\n", caller);
        return true;
    }
    if (length < kMinimumSecretLength) {
        std::fprintf(stderr, "[ERROR] %s: Refused a secret of %zu bytes: at least %zu are needed.\n", caller, length,
                     kMinimumSecretLength);
        return true;
    }
    return false;
}

// The environment's secret, read at the first signed call when the
// application set none; a short one is refused once, with a line.
void read_environment_secret(const char *caller) noexcept {
    signing_keys.environment_read = true;
    const char *secret = secure_getenv(kSecretVariable);
    if (secret == nullptr) return;
    const size_t length = std::strlen(secret);
    if (length < kMinimumSecretLength) {
        signing_keys.environment_refused = true;
        signing_keys.environment_length = length;
        std::fprintf(stderr,
                     "[ERROR] %s: Refused the secret in PARVEL_SECRET: %zu bytes, at least %zu are needed.\n",
                     caller, length, kMinimumSecretLength);
        return;
    }
    install_secret(caller, secret, length);
}

bool have_secret(const char *caller) noexcept {
    if (!signing_keys.present && !signing_keys.environment_read) read_environment_secret(caller);
    return signing_keys.present;
}

// The length of a PARVEL_SECRET that the first signed call will refuse (or
// has refused), looked at without reading it for good, so that the line of
// that call stays where it is.
std::optional<size_t> refused_environment_secret() noexcept {
    if (signing_keys.environment_read) {
        if (!signing_keys.environment_refused) return std::nullopt;
        return signing_keys.environment_length;
    }
    const char *secret = secure_getenv(kSecretVariable);
    if (secret == nullptr) return std::nullopt;
    const size_t length = std::strlen(secret);
    if (length >= kMinimumSecretLength) return std::nullopt;
    return length;
}

// The secrets that verify, the current one first.
size_t verifying_key_count() noexcept { return 1 + signing_keys.previous_count; }
const HmacKey &verifying_key(size_t index) noexcept {
    return index == 0 ? signing_keys.current : signing_keys.previous[index - 1];
}

// An HMAC-SHA256 under a secret (the current one unless given); the copy of
// the keyed state is wiped at the end.
class KeyedMac {
public:
    explicit KeyedMac(const HmacKey &key = signing_keys.current) noexcept : state_(key) {}
    ~KeyedMac() { sodium_memzero(&state_, sizeof state_); }
    KeyedMac(const KeyedMac &) = delete;
    KeyedMac &operator=(const KeyedMac &) = delete;

    void add(const void *data, size_t length) noexcept {
        crypto_auth_hmacsha256_update(&state_, static_cast<const unsigned char *>(data), length);
    }
    template <size_t N>
    void add_tag(const char (&tag)[N]) noexcept {
        add(tag, N);
    }
    // A length before the text it measures keeps two fields of the input
    // from trading bytes.
    void add_measured(std::string_view text) noexcept {
        unsigned char length[8];
        store_big_endian(length, text.size());
        add(length, sizeof length);
        add(text.data(), text.size());
    }
    void finish(unsigned char (&mac)[kMacBytes]) noexcept { crypto_auth_hmacsha256_final(&state_, mac); }

    static void store_big_endian(unsigned char (&bytes)[8], uint64_t number) noexcept {
        for (size_t i = 0; i < sizeof bytes; ++i) {
            bytes[sizeof bytes - 1 - i] = static_cast<unsigned char>(number >> (8 * i));
        }
    }

private:
    HmacKey state_;
};

uint64_t load_big_endian(const unsigned char *bytes) noexcept {
    uint64_t number = 0;
    for (size_t i = 0; i < kExpiryBytes; ++i) number = number << 8 | bytes[i];
    return number;
}

void cookie_mac(const HmacKey &key, std::string_view name, const unsigned char (&expiry)[kExpiryBytes],
                std::string_view value, unsigned char (&mac)[kMacBytes]) noexcept {
    KeyedMac hmac(key);
    hmac.add_tag(kCookiePurpose);
    hmac.add_measured(name);
    hmac.add(expiry, sizeof expiry);
    hmac.add(value.data(), value.size());
    hmac.finish(mac);
}

long long now_seconds() noexcept { return signed_cookie_clock(); }

// The moment a cookie signed now for lifetime seconds expires; a negative
// lifetime has expired already, a huge one saturates.
long long expiry_after(long long lifetime) noexcept {
    const long long now = now_seconds();
    if (lifetime < 0) lifetime = 0;
    return now > LLONG_MAX - lifetime ? LLONG_MAX : now + lifetime;
}

// A signed cookie's text: the value with its expiry and MAC, in base64. The
// caller has checked that the value fits.
void seal_value(std::string_view name, std::string_view value, long long expiry,
                char (&text)[kCookieValueCapacity + 1]) noexcept {
    unsigned char blob[kLargestSignedBlob];
    unsigned char expiry_bytes[kExpiryBytes];
    KeyedMac::store_big_endian(expiry_bytes, static_cast<uint64_t>(expiry));
    unsigned char mac[kMacBytes];
    cookie_mac(signing_keys.current, name, expiry_bytes, value, mac);
    std::memcpy(blob, expiry_bytes, kExpiryBytes);
    std::memcpy(blob + kExpiryBytes, value.data(), value.size());
    std::memcpy(blob + kExpiryBytes + value.size(), mac, kMacBytes);
    sodium_bin2base64(text, sizeof text, blob, kSignedOverhead + value.size(), kBase64Variant);
}

struct OpenedValue {
    std::string_view value;  // points into the caller's blob
    SignedUnder secret;
};

// The secret whose MAC of the cookie matches mac, compared in constant time.
SignedUnder matching_secret(std::string_view name, const unsigned char (&expiry)[kExpiryBytes],
                            std::string_view value, const unsigned char *mac) noexcept {
    for (size_t i = 0; i < verifying_key_count(); ++i) {
        unsigned char expected[kMacBytes];
        cookie_mac(verifying_key(i), name, expiry, value, expected);
        if (sodium_memcmp(expected, mac, kMacBytes) == 0) return i == 0 ? SignedUnder::Current : SignedUnder::Previous;
    }
    return SignedUnder::Nothing;
}

// The value that a signed cookie's text carries for name, when its text is
// canonical base64 of a whole blob, its MAC holds under one of the secrets
// and it has not expired.
std::optional<OpenedValue> open_value(std::string_view name, std::string_view text,
                                      unsigned char (&blob)[kLargestSignedBlob]) noexcept {
    if (text.size() > kCookieValueCapacity) return std::nullopt;
    size_t blob_length = 0;
    // No characters are ignored and the text must end where the base64 ends;
    // libsodium also refuses stray bits in the last character.
    if (sodium_base642bin(blob, sizeof blob, text.data(), text.size(), nullptr, &blob_length, nullptr,
                          kBase64Variant) != 0) {
        return std::nullopt;
    }
    if (blob_length < kSignedOverhead) return std::nullopt;
    unsigned char expiry_bytes[kExpiryBytes];
    std::memcpy(expiry_bytes, blob, kExpiryBytes);
    const std::string_view value(reinterpret_cast<const char *>(blob + kExpiryBytes), blob_length - kSignedOverhead);
    const SignedUnder secret = matching_secret(name, expiry_bytes, value, blob + kExpiryBytes + value.size());
    if (secret == SignedUnder::Nothing) return std::nullopt;
    const auto expiry = static_cast<long long>(load_big_endian(expiry_bytes));
    if (now_seconds() >= expiry) return std::nullopt;
    return OpenedValue{value, secret};
}

// set_signed_cookie and the CSRF cookie: caller names the function in the
// lines. True when the cookie was queued.
bool queue_signed_cookie(const char *caller, const char *name, const char *value,
                         const CookieOptions *options) noexcept {
    if (name == nullptr) {
        std::fprintf(stderr, "[ERROR] %s: Refused a cookie without a name.\n", caller);
        return false;
    }
    if (!have_secret(caller)) {
        std::fprintf(stderr, "[ERROR] %s: %s Refused to sign cookie '%s'.\n", caller, kNoSecretHint, name);
        return false;
    }
    if (std::strlen(name) > kCookieNameCapacity) {
        std::fprintf(stderr, "[ERROR] %s: Refused to sign cookie '%s': its name is longer than %zu characters.\n",
                     caller, name, kCookieNameCapacity);
        return false;
    }
    const std::string_view text_value = value != nullptr ? value : "";
    if (text_value.size() > kMaxSignedValueLength) {
        std::fprintf(stderr,
                     "[ERROR] %s: Refused to sign cookie '%s': its value of %zu bytes is longer than the %zu "
                     "a signed cookie carries.\n",
                     caller, name, text_value.size(), kMaxSignedValueLength);
        return false;
    }
    const bool has_max_age = options != nullptr && options->has_max_age;
    const long long expiry = expiry_after(has_max_age ? options->max_age : kDefaultSignedLifetimeSeconds);
    char sealed[kCookieValueCapacity + 1];
    seal_value(name, text_value, expiry, sealed);
    const int queued_before = cookies_to_set_count;
    set_cookie_with_options(name, sealed, options);
    return cookies_to_set_count > queued_before;
}

// ---- CSRF -------------------------------------------------------------------

using CsrfRandomText = char[kCsrfRandomTextLength + 1];
using CsrfTokenText = char[kCsrfTokenLength + 1];

// The CSRF cookie's name and attributes in the mode in force.
LibraryCookie csrf_cookie(const char *caller) noexcept {
    return library_cookie(kCsrfCookieBaseName, kCsrfCookieLifetimeSeconds, caller);
}

// The random text a signed CSRF cookie value carries, when it verifies and
// has the shape csrf_token makes, and the secret it verified under.
SignedUnder open_csrf_cookie(const char *name, std::string_view sealed, CsrfRandomText &random_text) noexcept {
    unsigned char blob[kLargestSignedBlob];
    const std::optional<OpenedValue> opened = open_value(name, sealed, blob);
    if (!opened || opened->value.size() != kCsrfRandomTextLength) return SignedUnder::Nothing;
    std::memcpy(random_text, opened->value.data(), kCsrfRandomTextLength);
    random_text[kCsrfRandomTextLength] = '\0';
    return opened->secret;
}

SignedUnder browser_csrf_cookie(const char *name, CsrfRandomText &random_text) noexcept {
    const HeapText sealed(get_cookie(name));
    if (sealed == nullptr) return SignedUnder::Nothing;
    return open_csrf_cookie(name, sealed.get(), random_text);
}

// The CSRF cookie an earlier csrf_token call of this answer queued, so that
// every form of a page gets the same token and the answer one cookie.
bool queued_csrf_cookie(const char *name, CsrfRandomText &random_text) noexcept {
    for (int i = 0; i < cookies_to_set_count; ++i) {
        const PendingCookie &cookie = cookies_to_set[i];
        if (std::string_view(cookie.name, strnlen(cookie.name, kCookieNameCapacity)) != name) continue;
        const std::string_view sealed(cookie.value, strnlen(cookie.value, kCookieValueCapacity));
        if (open_csrf_cookie(name, sealed, random_text) != SignedUnder::Nothing) return true;
    }
    return false;
}

void make_random_text(CsrfRandomText &random_text) noexcept {
    unsigned char random_bytes[kCsrfRandomBytes];
    randombytes_buf(random_bytes, sizeof random_bytes);
    sodium_bin2base64(random_text, sizeof random_text, random_bytes, sizeof random_bytes, kBase64Variant);
    sodium_memzero(random_bytes, sizeof random_bytes);
}

// The random text of the cookie that the page's forms are made for: the
// browser's when it verifies under the current secret; else the one an
// earlier call of this answer queued; else the browser's that verifies only
// under a previous secret, signed again under the current one, so that the
// forms open in other tabs keep working; else a new one. False when the
// cookie could not be queued.
bool page_random_text(const LibraryCookie &cookie, CsrfRandomText &random_text) noexcept {
    const SignedUnder browser = browser_csrf_cookie(cookie.name, random_text);
    if (browser == SignedUnder::Current) return true;
    if (queued_csrf_cookie(cookie.name, random_text)) return true;
    if (browser == SignedUnder::Nothing) make_random_text(random_text);
    return queue_signed_cookie("csrf_token", cookie.name, random_text, &cookie.options);
}

// The session a token binds to: none, or a session's id.
struct CsrfSession {
    bool present;
    unsigned char id[SESSION_ID_BYTES];
};

void token_for(const HmacKey &key, const CsrfRandomText &random_text, const CsrfSession &session,
               CsrfTokenText &token) noexcept {
    unsigned char mac[kMacBytes];
    KeyedMac hmac(key);
    hmac.add_tag(session.present ? kSessionCsrfPurpose : kCsrfPurpose);
    hmac.add(random_text, kCsrfRandomTextLength);
    if (session.present) hmac.add(session.id, sizeof session.id);
    hmac.finish(mac);
    sodium_bin2base64(token, sizeof token, mac, sizeof mac, kBase64Variant);
}

// A form made before a rotation holds a token under a previous secret.
bool token_matches(const CsrfRandomText &random_text, const CsrfSession &session, const char *token) noexcept {
    for (size_t i = 0; i < verifying_key_count(); ++i) {
        CsrfTokenText expected;
        token_for(verifying_key(i), random_text, session, expected);
        if (sodium_memcmp(expected, token, kCsrfTokenLength) == 0) return true;
    }
    return false;
}

// The site only ever sets one CSRF cookie; a second one in a request was set
// by someone else (a sibling host, another port, a plain-HTTP answer) with
// another Domain or Path, and the browser may send it first.
bool carries_one_csrf_cookie(const parvel::RequestRecord *record, const char *name) noexcept {
    const int count = count_request_cookies(name);
    if (count <= 1) return true;
    const parvel::LogText method(record != nullptr ? record->method : std::string_view("request"));
    std::fprintf(stderr,
                 "[SECURITY] csrf_valid: Refused a %.*s that carries %d '%s' cookies: the site sets one, the others "
                 "may be planted.\n",
                 method.length(), method.data(), count, name);
    return false;
}

}  // namespace

extern "C" {

static long long wall_clock_seconds(void) { return static_cast<long long>(std::time(nullptr)); }

long long (*signed_cookie_clock)(void) = wall_clock_seconds;

void forget_signing_secret(void) { sodium_memzero(&signing_keys, sizeof signing_keys); }

void warn_once_when_secret_refused(const char *caller) {
    if (secret_warning_written || signing_keys.present) return;
    const char *unread = signing_keys.environment_read ? nullptr : secure_getenv(kSecretVariable);
    // The first signed call will still read a good PARVEL_SECRET.
    if (unread != nullptr && std::strlen(unread) >= kMinimumSecretLength) return;
    const std::optional<size_t> environment_length = refused_environment_secret();
    if (signing_keys.call_refused) {
        std::fprintf(stderr,
                     "[WARNING] %s: No secret is in force: parvel_set_secret refused the one given, so every signed "
                     "cookie and CSRF call will be refused.\n",
                     caller);
    } else if (environment_length) {
        std::fprintf(stderr,
                     "[WARNING] %s: No secret is in force: PARVEL_SECRET holds %zu bytes, at least %zu are needed, so "
                     "every signed cookie and CSRF call will be refused.\n",
                     caller, *environment_length, kMinimumSecretLength);
    } else {
        return;  // no secret was given: the signed calls say so when they are made
    }
    secret_warning_written = true;
    std::fflush(stderr);
}

int parvel_set_secret(const char *secret, size_t length) {
    if (secret_refused("parvel_set_secret", secret, length)) {
        if (!signing_keys.present) signing_keys.call_refused = true;
        return -1;
    }
    return install_secret("parvel_set_secret", secret, length) ? 0 : -1;
}

int parvel_add_previous_secret(const char *secret, size_t length) {
    if (secret_refused("parvel_add_previous_secret", secret, length)) return -1;
    if (!crypto_started("parvel_add_previous_secret")) return -1;
    add_previous_key(secret, length);
    return 0;
}

void set_signed_cookie(const char *name, const char *value, const CookieOptions *options) {
    queue_signed_cookie("set_signed_cookie", name, value, options);
}

char *get_signed_cookie(const char *name) {
    if (name == nullptr) {
        std::fputs("[ERROR] get_signed_cookie: Refused a null cookie name.\n", stderr);
        return nullptr;
    }
    if (!have_secret("get_signed_cookie")) {
        std::fprintf(stderr, "[ERROR] get_signed_cookie: %s Refused to read signed cookie '%s'.\n", kNoSecretHint,
                     name);
        return nullptr;
    }
    const HeapText sealed(get_cookie(name));
    if (!sealed) return nullptr;
    unsigned char blob[kLargestSignedBlob];
    const std::optional<OpenedValue> opened = open_value(name, sealed.get(), blob);
    if (!opened) return nullptr;
    return copy_for_caller("get_signed_cookie", opened->value);
}

char *csrf_token(void) {
    if (!have_secret("csrf_token")) {
        std::fprintf(stderr, "[ERROR] csrf_token: %s Refused to make a CSRF token.\n", kNoSecretHint);
        return nullptr;
    }
    CsrfRandomText random_text;
    if (!page_random_text(csrf_cookie("csrf_token"), random_text)) return nullptr;
    // The forms of this page come back with the session this answer leaves.
    CsrfSession session = {};
    session.present = session_id_for_csrf(false, session.id);
    CsrfTokenText token;
    token_for(signing_keys.current, random_text, session, token);
    return copy_for_caller("csrf_token", {token, kCsrfTokenLength});
}

bool csrf_valid(const char *token) {
    if (!have_secret("csrf_valid")) {
        std::fprintf(stderr, "[ERROR] csrf_valid: %s Refused to check a CSRF token.\n", kNoSecretHint);
        return false;
    }
    const LibraryCookie cookie = csrf_cookie("csrf_valid");
    // The origin and the one-cookie rule come before the token, so that a
    // forged post is named in the log even when it brings no token.
    const parvel::RequestRecord *record = parvel::current_request();
    if (record != nullptr &&
        !parvel::request_comes_from_own_origin(*record, https_mode_on("csrf_valid"), "csrf_valid")) {
        return false;
    }
    if (!carries_one_csrf_cookie(record, cookie.name)) return false;
    if (token == nullptr || strnlen(token, kCsrfTokenLength + 1) != kCsrfTokenLength) return false;
    // Only the cookie the browser sent counts: one queued now has not been
    // seen by any form yet.
    CsrfRandomText random_text;
    if (browser_csrf_cookie(cookie.name, random_text) == SignedUnder::Nothing) return false;
    CsrfSession session = {};
    session.present = session_id_for_csrf(true, session.id);
    return token_matches(random_text, session, token);
}


// ---- Signing for the other modules ------------------------------------------

bool signing_secret_ready(const char *caller) { return have_secret(caller); }

namespace {

void sign_text_under(const HmacKey &key, const char *purpose, const void *data, size_t length,
                     unsigned char (&mac)[kMacBytes]) noexcept {
    KeyedMac hmac(key);
    hmac.add(purpose, std::strlen(purpose) + 1);
    hmac.add(data, length);
    hmac.finish(mac);
}

}  // namespace

void sign_text(const char *purpose, const void *data, size_t length, unsigned char mac[SIGNING_MAC_BYTES]) {
    static_assert(SIGNING_MAC_BYTES == kMacBytes, "the signing MAC is an HMAC-SHA256");
    unsigned char computed[kMacBytes];
    sign_text_under(signing_keys.current, purpose, data, length, computed);
    std::memcpy(mac, computed, kMacBytes);
}

// A text signed under a previous secret of a rotation still verifies, as a
// signed cookie does.
bool signed_text_valid(const char *purpose, const void *data, size_t length,
                       const unsigned char mac[SIGNING_MAC_BYTES]) {
    for (size_t i = 0; i < verifying_key_count(); ++i) {
        unsigned char expected[kMacBytes];
        sign_text_under(verifying_key(i), purpose, data, length, expected);
        if (sodium_memcmp(expected, mac, kMacBytes) == 0) return true;
    }
    return false;
}

}  // extern "C"
