// Sessions and flash messages: a small key-value store of one browser in one
// signed cookie. Its value is the unpadded URL-safe base64 of
//
//     expiry (8 bytes) | version (1) | id (16) | start (8) | records | MAC (32)
//
// (times big-endian seconds since 1970), the MAC an HMAC-SHA256 under the
// secret over the purpose tag and everything before it. A record is a type
// byte ('v' a pair, 'f' a flash message), a first text with a one-byte
// length (the key, the category) and a second with a two-byte big-endian
// length (the value, the message): length-prefixed, so any bytes but NUL
// travel, and a reader takes nothing it has to guess at.
//
// The cookie is not one of the queue's entries: a queued value holds 255
// characters (the exported PendingCookie), and a session needs more. The
// answer's header builder asks for the session's line after the queue's
// lines instead, so the line shows the session as it stands when the answer
// goes out, whatever the handler changed after its first call, and a
// session never takes a slot of the queue. Its size is bound by the request
// side: a browser sends the cookie back inside the request head, which the
// server reads into 4096 bytes, so the records take at most 1024 bytes and
// the cookie at most 1452 characters, leaving the rest of the head its room.
#include "parvel.h"
#include "http_session.h"
#include "http_signing.h"
#include "https_mode.h"
#include "parvel_internal.h"
#include "parvel_log_text.h"
#include "parvel_owners.h"
#include "parvel_results.h"
#include "bounded_text.h"

#include <sodium.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kCookieName = PARVEL_SESSION_COOKIE;
constexpr char kSessionPurpose[] = "parvel session 1";
constexpr unsigned char kFormatVersion = 1;

constexpr size_t kTimeBytes = 8;
constexpr size_t kIdBytes = 16;
constexpr size_t kMacBytes = SIGNING_MAC_BYTES;
constexpr size_t kExpiryAt = 0;
constexpr size_t kVersionAt = kExpiryAt + kTimeBytes;
constexpr size_t kIdAt = kVersionAt + 1;
constexpr size_t kStartAt = kIdAt + kIdBytes;
constexpr size_t kRecordsAt = kStartAt + kTimeBytes;  // 33
constexpr size_t kMaxRecordBytes = PARVEL_SESSION_MAX_BYTES;
constexpr size_t kMaxBlobBytes = kRecordsAt + kMaxRecordBytes + kMacBytes;

constexpr int kBase64Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
constexpr size_t base64_length(size_t bytes) { return sodium_base64_ENCODED_LEN(bytes, kBase64Variant) - 1; }
constexpr size_t kMaxCookieTextLength = base64_length(kMaxBlobBytes);
static_assert(kMaxCookieTextLength == 1452, "a full session's cookie is 1452 characters");
constexpr size_t kIdTextLength = base64_length(kIdBytes);
static_assert(kIdTextLength == 22, "an id is 22 characters");

// A record: its type, a one-byte length and text, a two-byte length and text.
constexpr char kPairRecord = 'v';
constexpr char kFlashRecord = 'f';
constexpr size_t kRecordOverhead = 1 + 1 + 2;
constexpr size_t kMaxKeyLength = PARVEL_SESSION_MAX_KEY_LENGTH;
constexpr size_t kMaxCategoryLength = PARVEL_MAX_FLASH_CATEGORY_LENGTH;
constexpr size_t kMaxFlashLength = PARVEL_MAX_FLASH_LENGTH;
constexpr size_t kMaxFlashes = PARVEL_MAX_FLASHES;
constexpr const char *kDefaultCategory = "message";

// The cookie's attributes: kept from scripts and from the requests other
// sites make in the background, sent for every path of the site.
constexpr std::string_view kCookieAttributes = "; Path=/; HttpOnly; SameSite=Lax";
// In HTTPS mode the cookie is a "__Host-" cookie, which only a secure page of
// this host can set: no sibling host and no plain-HTTP answer plants one.
constexpr std::string_view kSecureCookieAttributes = "; Path=/; HttpOnly; Secure; SameSite=Lax";
constexpr std::string_view kSecureCookieName = LIBRARY_COOKIE_HOST_PREFIX PARVEL_SESSION_COOKIE;

// The cookie's name in the mode in force (the literal above ends in a zero byte).
const char *session_cookie_name(const char *caller) noexcept {
    return https_mode_on(caller) ? kSecureCookieName.data() : PARVEL_SESSION_COOKIE;
}
constexpr std::string_view kDeletionExpires = "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
// "Set-Cookie: " 12, the name 14, "=" 1, the cookie, "; Max-Age=" 10 with 19
// digits, the attributes 32, CR LF 2; a "__Host-" prefix and "; Secure" would
// add 15.
constexpr size_t kLongestLine = 12 + kCookieName.size() + 1 + kMaxCookieTextLength + 10 + 19 +
                                kCookieAttributes.size() + 2;
static_assert(kLongestLine + 15 < SESSION_COOKIE_LINE_SIZE, "the session's line fits its buffer");

constexpr const char *kNoSecretLine =
    "[ERROR] %s: No secret set (parvel_set_secret or PARVEL_SECRET). Refused to %s.\n";

using parvel::HeapText;
using parvel::copy_for_caller;
using parvel::LogText;

// The session of the request being served, as it stands now.
struct SessionState {
    bool loaded;             // read from the request (or cleared): the fields below hold
    bool browser_has_cookie; // the request carried a session cookie, valid or not
    bool active;             // a session exists: it has an id
    bool changed;            // its cookie is to go out with the answer
    bool renewal_due;        // its cookie is to go out with a new expiry
    bool deletion_due;       // the browser's cookie is to be deleted
    bool browser_session;    // the browser's cookie held a valid session, of id browser_id
    unsigned char id[kIdBytes];
    unsigned char browser_id[kIdBytes];
    long long started;
    long long expiry;  // of the cookie the browser sent
    unsigned char records[kMaxRecordBytes];
    size_t records_length;
};
SessionState session = {};

struct Record {
    char type;
    std::string_view first;   // key or category
    std::string_view second;  // value or message
};

long long now_seconds() noexcept { return signed_cookie_clock(); }

void store_time(unsigned char *bytes, long long seconds) noexcept {
    const auto number = static_cast<uint64_t>(seconds);
    for (size_t i = 0; i < kTimeBytes; ++i) bytes[kTimeBytes - 1 - i] = static_cast<unsigned char>(number >> (8 * i));
}

long long load_time(const unsigned char *bytes) noexcept {
    uint64_t number = 0;
    for (size_t i = 0; i < kTimeBytes; ++i) number = number << 8 | bytes[i];
    return number > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(number);
}

long long saturating_add(long long base, long long seconds) noexcept {
    if (seconds < 0) seconds = 0;
    return base > LLONG_MAX - seconds ? LLONG_MAX : base + seconds;
}

// When a cookie issued now expires: after the idle time, never past the
// session's absolute end.
long long expiry_from(long long now) noexcept {
    const long long idle_end = saturating_add(now, session_tuning.idle_seconds);
    const long long absolute_end = saturating_add(session.started, session_tuning.max_seconds);
    return idle_end < absolute_end ? idle_end : absolute_end;
}

// ---- Records ------------------------------------------------------------------

bool is_name_character(char c, bool dot_allowed) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           (dot_allowed && c == '.');
}

bool is_short_name(std::string_view text, size_t longest, bool dot_allowed) noexcept {
    if (text.empty() || text.size() > longest) return false;
    for (const char c : text) {
        if (!is_name_character(c, dot_allowed)) return false;
    }
    return true;
}

bool is_key(std::string_view key) noexcept { return is_short_name(key, kMaxKeyLength, true); }
bool is_category(std::string_view category) noexcept { return is_short_name(category, kMaxCategoryLength, false); }

// Takes the record at the start of rest; false when rest does not start
// with a whole record.
bool next_record(std::string_view &rest, Record &record) noexcept {
    if (rest.size() < kRecordOverhead) return false;
    record.type = rest[0];
    const size_t first_length = static_cast<unsigned char>(rest[1]);
    if (rest.size() < 2 + first_length + 2) return false;
    record.first = rest.substr(2, first_length);
    const size_t at = 2 + first_length;
    const size_t second_length =
        static_cast<size_t>(static_cast<unsigned char>(rest[at])) << 8 | static_cast<unsigned char>(rest[at + 1]);
    if (rest.size() < at + 2 + second_length) return false;
    record.second = rest.substr(at + 2, second_length);
    rest.remove_prefix(at + 2 + second_length);
    return true;
}

std::string_view records_text(const unsigned char *records, size_t length) noexcept {
    return {reinterpret_cast<const char *>(records), length};
}

std::string_view current_records() noexcept { return records_text(session.records, session.records_length); }

// Calls visit(record) for each record of the current session.
template <typename Visit>
void for_each_record(Visit visit) noexcept {
    std::string_view rest = current_records();
    Record record{};
    while (next_record(rest, record)) visit(record);
}

size_t record_size(std::string_view first, std::string_view second) noexcept {
    return kRecordOverhead + first.size() + second.size();
}

// Records as a session keeps them: pairs with a key and a value, messages
// with a category and a text, no key twice, no NUL anywhere, at most the
// messages a session keeps.
bool records_well_formed(std::string_view rest) noexcept {
    size_t flashes = 0;
    const std::string_view all = rest;
    Record record{};
    while (!rest.empty()) {
        const size_t offset = all.size() - rest.size();
        if (!next_record(rest, record)) return false;
        if (record.second.find('\0') != std::string_view::npos) return false;
        if (record.type == kPairRecord) {
            if (!is_key(record.first)) return false;
            // A key seen in an earlier record makes the text ambiguous.
            std::string_view earlier = all.substr(0, offset);
            Record previous{};
            while (next_record(earlier, previous)) {
                if (previous.type == kPairRecord && previous.first == record.first) return false;
            }
        } else if (record.type == kFlashRecord) {
            if (!is_category(record.first) || record.second.size() > kMaxFlashLength) return false;
            if (++flashes > kMaxFlashes) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Records built into a buffer of the session's size, refusing what does not fit.
class RecordWriter {
public:
    bool fits(size_t more) const noexcept { return length_ + more <= kMaxRecordBytes; }
    void add(char type, std::string_view first, std::string_view second) noexcept {
        unsigned char *at = bytes_ + length_;
        at[0] = static_cast<unsigned char>(type);
        at[1] = static_cast<unsigned char>(first.size());
        std::memcpy(at + 2, first.data(), first.size());
        at += 2 + first.size();
        at[0] = static_cast<unsigned char>(second.size() >> 8);
        at[1] = static_cast<unsigned char>(second.size());
        std::memcpy(at + 2, second.data(), second.size());
        length_ += record_size(first, second);
    }
    void add(const Record &record) noexcept { add(record.type, record.first, record.second); }
    size_t length() const noexcept { return length_; }
    // The records become the session's, which is to go out with the answer.
    void commit() const noexcept {
        std::memcpy(session.records, bytes_, length_);
        session.records_length = length_;
        session.changed = true;
    }

private:
    unsigned char bytes_[kMaxRecordBytes];
    size_t length_ = 0;
};

// ---- The cookie ---------------------------------------------------------------

// The session a cookie text carries, when it is canonical base64 of a whole
// blob whose MAC holds, of this format, neither expired nor past its
// absolute end, with well-formed records. Fills session only then.
bool open_cookie(std::string_view text) noexcept {
    if (text.size() > kMaxCookieTextLength) return false;
    unsigned char blob[kMaxBlobBytes];
    size_t blob_length = 0;
    if (sodium_base642bin(blob, sizeof blob, text.data(), text.size(), nullptr, &blob_length, nullptr,
                          kBase64Variant) != 0) {
        return false;
    }
    if (blob_length < kRecordsAt + kMacBytes) return false;
    const size_t signed_length = blob_length - kMacBytes;
    if (!signed_text_valid(kSessionPurpose, blob, signed_length, blob + signed_length)) return false;
    if (blob[kVersionAt] != kFormatVersion) return false;
    const long long now = now_seconds();
    const long long expiry = load_time(blob + kExpiryAt);
    const long long started = load_time(blob + kStartAt);
    if (now >= expiry || now >= saturating_add(started, session_tuning.max_seconds)) return false;
    const std::string_view records = records_text(blob + kRecordsAt, signed_length - kRecordsAt);
    if (!records_well_formed(records)) return false;
    std::memcpy(session.id, blob + kIdAt, kIdBytes);
    session.started = started;
    session.expiry = expiry;
    std::memcpy(session.records, records.data(), records.size());
    session.records_length = records.size();
    session.active = true;
    return true;
}

// Reads the request's session once per request; the caller has a secret.
void load_session() noexcept {
    if (session.loaded) return;
    session.loaded = true;
    const HeapText cookie(get_cookie(session_cookie_name("session_get")));
    session.browser_has_cookie = cookie != nullptr;
    if (!cookie || !open_cookie(cookie.get())) return;
    session.browser_session = true;
    std::memcpy(session.browser_id, session.id, kIdBytes);
    // Renewed once less than half of the idle time is left, when a new
    // cookie would last longer.
    const long long now = now_seconds();
    session.renewal_due = (session.expiry - now) * 2 < session_tuning.idle_seconds && expiry_from(now) > session.expiry;
}

bool session_ready(const char *caller, const char *refusal) noexcept {
    if (!signing_secret_ready(caller)) {
        std::fprintf(stderr, kNoSecretLine, caller, refusal);
        return false;
    }
    load_session();
    return true;
}

void start_session() noexcept {
    if (session.active) return;
    randombytes_buf(session.id, sizeof session.id);
    session.started = now_seconds();
    session.records_length = 0;
    session.active = true;
}

void append_sealed_cookie(parvel::BoundedText &line, long long now) noexcept {
    const long long expiry = expiry_from(now);
    unsigned char blob[kMaxBlobBytes];
    store_time(blob + kExpiryAt, expiry);
    blob[kVersionAt] = kFormatVersion;
    std::memcpy(blob + kIdAt, session.id, kIdBytes);
    store_time(blob + kStartAt, session.started);
    std::memcpy(blob + kRecordsAt, session.records, session.records_length);
    const size_t signed_length = kRecordsAt + session.records_length;
    sign_text(kSessionPurpose, blob, signed_length, blob + signed_length);
    char text[kMaxCookieTextLength + 1];
    sodium_bin2base64(text, sizeof text, blob, signed_length + kMacBytes, kBase64Variant);
    line.append(text);
    line.append("; Max-Age=");
    line.append_decimal(static_cast<unsigned long long>(expiry - now));
}

// ---- Flash messages -------------------------------------------------------------

struct FlashRow {
    char category[kMaxCategoryLength + 1];
    char text[kMaxFlashLength + 1];
    const char *cells[2];
};

void copy_text(char *field, std::string_view text) noexcept {
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
}

// The pending messages as rows for a template, in the order they were kept.
size_t collect_flashes(FlashRow (&rows)[kMaxFlashes], const char *const *(&row_cells)[kMaxFlashes]) noexcept {
    size_t count = 0;
    for_each_record([&](const Record &record) {
        if (record.type != kFlashRecord || count == kMaxFlashes) return;
        FlashRow &row = rows[count];
        copy_text(row.category, record.first);
        copy_text(row.text, record.second);
        row.cells[0] = row.category;
        row.cells[1] = row.text;
        row_cells[count] = row.cells;
        ++count;
    });
    return count;
}

void drop_flashes() noexcept {
    RecordWriter kept;
    for_each_record([&](const Record &record) {
        if (record.type != kFlashRecord) kept.add(record);
    });
    kept.commit();
}

size_t pending_flashes() noexcept {
    size_t count = 0;
    for_each_record([&](const Record &record) { count += record.type == kFlashRecord ? 1 : 0; });
    return count;
}

}  // namespace

extern "C" {

SessionTuning session_tuning = {PARVEL_SESSION_IDLE_SECONDS, PARVEL_SESSION_MAX_SECONDS};

size_t build_session_cookie_line(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    parvel::BoundedText line(buffer, size);
    if (!session.loaded) return 0;
    const long long now = now_seconds();
    const bool sealed = session.active && (session.changed || session.renewal_due) && expiry_from(now) > now;
    const bool deleted = !sealed && session.deletion_due && session.browser_has_cookie;
    if (!sealed && !deleted) return 0;
    // A line that would not fit whole is left out: a cut cookie never verifies.
    if (size < SESSION_COOKIE_LINE_SIZE) return 0;
    const bool secure = https_mode_on("send_response");
    line.append("Set-Cookie: ");
    line.append(secure ? kSecureCookieName : kCookieName);
    line.append("=");
    if (sealed) {
        append_sealed_cookie(line, now);
    } else {
        line.append(kDeletionExpires);
    }
    line.append(secure ? kSecureCookieAttributes : kCookieAttributes);
    line.append("\r\n");
    return line.text().size();
}

void session_cookie_sent(void) {
    session.changed = false;
    session.renewal_due = false;
    session.deletion_due = false;
}

bool session_id_for_csrf(bool as_sent, unsigned char id[SESSION_ID_BYTES]) {
    static_assert(SESSION_ID_BYTES == kIdBytes, "a session id is 16 bytes");
    load_session();
    const bool present = as_sent ? session.browser_session : session.active;
    if (present) std::memcpy(id, as_sent ? session.browser_id : session.id, kIdBytes);
    return present;
}

// Every call that writes a session's bytes leaves it loaded, so one that
// was never loaded holds nothing to wipe (the cleared flags of a sent
// cookie are zeroes already).
void forget_request_session(void) {
    if (session.loaded) sodium_memzero(&session, sizeof session);
}

int session_set(const char *key, const char *value) {
    if (!session_ready("session_set", "change the session")) return -1;
    if (key == nullptr) {
        std::fputs("[ERROR] session_set: Refused a null key.\n", stderr);
        return -1;
    }
    if (!is_key(key)) {
        const LogText shown(key);
        std::fprintf(stderr,
                     "[ERROR] session_set: Refused key '%.*s': a key is 1 to 63 letters, digits, '_', '-' or "
                     "'.'.\n",
                     shown.length(), shown.data());
        return -1;
    }
    const std::string_view wanted(key);
    bool found = false;
    RecordWriter next;
    for_each_record([&](const Record &record) {
        if (record.type == kPairRecord && record.first == wanted) {
            found = true;
        } else {
            next.add(record);
        }
    });
    if (value == nullptr) {
        // Removing a key the session does not have changes nothing.
        if (found) next.commit();
        return 0;
    }
    const std::string_view text(value);
    const size_t more = record_size(wanted, text);
    if (!next.fits(more)) {
        std::fprintf(stderr,
                     "[ERROR] session_set: Refused to set key '%s': the session would take %zu bytes, more than "
                     "the 1024 it holds.\n",
                     key, next.length() + more);
        return -1;
    }
    next.add(kPairRecord, wanted, text);
    start_session();
    next.commit();
    return 0;
}

char *session_get(const char *key) {
    if (!session_ready("session_get", "read the session")) return nullptr;
    if (key == nullptr) {
        std::fputs("[ERROR] session_get: Refused a null key.\n", stderr);
        return nullptr;
    }
    const std::string_view wanted(key);
    std::string_view found;
    bool present = false;
    for_each_record([&](const Record &record) {
        if (record.type != kPairRecord || record.first != wanted) return;
        found = record.second;
        present = true;
    });
    return present ? copy_for_caller("session_get", found) : nullptr;
}

void session_clear(void) {
    // Deleting needs no secret: without one the cookie is only looked for.
    // With one the session is read first, so that csrf_valid still knows the
    // session that the browser's forms were made for.
    if (!session.loaded && signing_secret_ready("session_clear")) load_session();
    if (!session.loaded) {
        const HeapText cookie(get_cookie(session_cookie_name("session_clear")));
        session.browser_has_cookie = cookie != nullptr;
    }
    // What the browser sent stays known: the forms it posts were made for it.
    const bool browser_has_cookie = session.browser_has_cookie;
    const bool browser_session = session.browser_session;
    unsigned char browser_id[kIdBytes];
    std::memcpy(browser_id, session.browser_id, kIdBytes);
    sodium_memzero(&session, sizeof session);
    session.loaded = true;
    session.browser_has_cookie = browser_has_cookie;
    session.browser_session = browser_session;
    std::memcpy(session.browser_id, browser_id, kIdBytes);
    session.deletion_due = true;
}

char *session_id(void) {
    if (!session_ready("session_id", "read the session")) return nullptr;
    if (!session.active) return nullptr;
    char text[kIdTextLength + 1];
    sodium_bin2base64(text, sizeof text, session.id, sizeof session.id, kBase64Variant);
    return copy_for_caller("session_id", {text, kIdTextLength});
}

int flash(const char *category, const char *text) {
    if (!session_ready("flash", "keep a flash message")) return -1;
    const std::string_view kind = category != nullptr ? category : kDefaultCategory;
    if (!is_category(kind)) {
        const LogText shown(kind);
        std::fprintf(stderr,
                     "[ERROR] flash: Refused category '%.*s': a category is 1 to 31 letters, digits, '_' or '-'.\n",
                     shown.length(), shown.data());
        return -1;
    }
    if (text == nullptr) {
        std::fputs("[ERROR] flash: Refused a null text.\n", stderr);
        return -1;
    }
    const std::string_view message(text);
    if (message.size() > kMaxFlashLength) {
        std::fprintf(stderr, "[ERROR] flash: Refused a message of %zu bytes: at most 255.\n", message.size());
        return -1;
    }
    if (pending_flashes() >= kMaxFlashes) {
        std::fputs("[ERROR] flash: Refused a message: 8 are pending, the most a session keeps.\n", stderr);
        return -1;
    }
    RecordWriter next;
    for_each_record([&](const Record &record) { next.add(record); });
    const size_t more = record_size(kind, message);
    if (!next.fits(more)) {
        std::fprintf(stderr,
                     "[ERROR] flash: Refused a message: the session would take %zu bytes, more than the 1024 it "
                     "holds.\n",
                     next.length() + more);
        return -1;
    }
    next.add(kFlashRecord, kind, message);
    start_session();
    next.commit();
    return 0;
}

int context_take_flashes(TemplateContext *ctx, const char *key) {
    if (ctx == nullptr || key == nullptr) {
        std::fputs("[ERROR] context_take_flashes: Refused a null context or key.\n", stderr);
        return -1;
    }
    if (!session_ready("context_take_flashes", "read the session")) return -1;
    FlashRow rows[kMaxFlashes];
    const char *const *row_cells[kMaxFlashes] = {};
    const int inner_counts[kMaxFlashes] = {2, 2, 2, 2, 2, 2, 2, 2};
    static_assert(sizeof inner_counts / sizeof inner_counts[0] == kMaxFlashes, "a count per row");
    const size_t count = collect_flashes(rows, row_cells);
    context_set_array_of_arrays(ctx, key, row_cells, static_cast<int>(count), inner_counts);
    // A context that refused the rows (its lines say why) keeps the messages
    // for a page that can show them.
    const ContextVar *set = find_context_var(ctx, key);
    if (set == nullptr || set->type != VAR_STRING_2D_ARRAY || set->count != static_cast<int>(count)) return -1;
    if (count > 0) drop_flashes();
    return static_cast<int>(count);
}

}  // extern "C"
