// The access log: the "Accessing: PATH" line before dispatch (the default),
// or one line per request after its answer in the combined log format that
// log analysers read:
//   127.0.0.1 - - [21/Dec/2026:10:00:00 +0100] "GET /a HTTP/1.1" 200 5 "-" "curl/8.5"
#include "access_log.h"
#include "bounded_text.h"

#include "parvel.h"
#include "http_request_record.h"
#include "parvel_log_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <type_traits>

namespace {

// "21/Dec/2026:10:00:00 +0100" and its terminator, with room to spare: the
// day, the month and the rest each have a part of their own.
constexpr size_t kTimePartSize = 32;
constexpr size_t kTimeTextSize = 3 * kTimePartSize;
// Month names do not follow the application's locale: log readers expect
// these.
constexpr const char *kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// What a field with no value shows.
constexpr std::string_view kNoValue = "-";
constexpr std::string_view kRefererField = "Referer";
constexpr std::string_view kUserAgentField = "User-Agent";

using parvel::LogText;

AccessLogFormat access_log_format = PARVEL_ACCESS_LOG_DEFAULT;

// The first answer of the request being served.
struct AnswerRecord {
    bool sent = false;
    int status = 0;
    unsigned long long body_start = 0;
    unsigned long long body_end = 0;
};
AnswerRecord first_answer;

// The local time with its offset from UTC, "dd/Mon/yyyy:hh:mm:ss +hhmm".
void format_local_time(std::time_t now, char (&text)[kTimeTextSize]) noexcept {
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) {
        std::snprintf(text, sizeof text, "%s", kNoValue.data());
        return;
    }
    char day[kTimePartSize];
    char rest[kTimePartSize];
    std::strftime(day, sizeof day, "%d", &local);
    std::strftime(rest, sizeof rest, "%Y:%H:%M:%S %z", &local);
    std::snprintf(text, sizeof text, "%s/%s/%s", day, kMonthNames[local.tm_mon], rest);
}

// The time text changes once a second: it is made for the first line of
// each second, and the lines after it in the same second copy it.
struct TimeOfSecond {
    std::time_t second = -1;
    char text[kTimeTextSize] = {};
};
TimeOfSecond time_of_second;

const char *local_time_text() noexcept {
    const std::time_t now = std::time(nullptr);
    if (now != time_of_second.second) {
        format_local_time(now, time_of_second.text);
        time_of_second.second = now;
    }
    return time_of_second.text;
}

// The peer's address in dotted decimal, as inet_ntop writes an IPv4 one.
void format_address(const in_addr &peer, char (&text)[INET_ADDRSTRLEN]) noexcept {
    unsigned char octets[4];
    static_assert(sizeof octets == sizeof peer.s_addr, "an IPv4 address is four bytes");
    std::memcpy(octets, &peer.s_addr, sizeof octets);  // in network order: the first octet first
    size_t at = 0;
    for (size_t i = 0; i < sizeof octets; ++i) {
        if (i > 0) text[at++] = '.';
        const unsigned octet = octets[i];
        if (octet >= 100) text[at++] = static_cast<char>('0' + octet / 100);
        if (octet >= 10) text[at++] = static_cast<char>('0' + octet / 10 % 10);
        text[at++] = static_cast<char>('0' + octet % 10);
    }
    text[at] = '\0';
}

// The request line as it came, without its CR LF: the whole received text
// when it has none.
std::string_view request_line_of(const parvel::RequestRecord &record) noexcept {
    return record.has_line ? record.line : record.bytes;
}

std::optional<std::string_view> field_value(const parvel::RequestRecord &record, std::string_view name) noexcept {
    const parvel::HeaderField *field = parvel::first_field(record, name);
    if (field == nullptr) return std::nullopt;
    return parvel::trim_field_blanks(field->value);
}

// A quoted field of the line: "-" for an absent or empty text.
class QuotedField {
public:
    explicit QuotedField(std::optional<std::string_view> text) noexcept
        : shown_(text && !text->empty() ? *text : kNoValue, LogText::Quoting::InDoubleQuotes) {}
    int length() const noexcept { return shown_.length(); }
    const char *data() const noexcept { return shown_.data(); }

private:
    LogText shown_;
};

// The setting as stored, read without assuming it is one of the
// enumerators: a C caller may pass any number.
std::underlying_type_t<AccessLogFormat> raw_format(AccessLogFormat format) noexcept {
    std::underlying_type_t<AccessLogFormat> raw;
    static_assert(sizeof raw == sizeof format);
    std::memcpy(&raw, &format, sizeof raw);
    return raw;
}

}  // namespace

namespace parvel {

bool access_log_writes_accessing_line() noexcept { return access_log_format == PARVEL_ACCESS_LOG_DEFAULT; }

void note_answer_sent(int status, unsigned long long body_start, unsigned long long body_end) noexcept {
    if (first_answer.sent) return;
    first_answer.sent = true;
    first_answer.status = status;
    first_answer.body_start = body_start;
    first_answer.body_end = body_end;
}

void forget_answer_record() noexcept { first_answer = AnswerRecord{}; }

// The line in two parts around its status and byte count; false when the
// format is not chosen or there is no request.
template <typename Write>
bool format_combined_line(const in_addr &peer, Write write) noexcept {
    if (access_log_format != PARVEL_ACCESS_LOG_COMBINED) return false;
    const RequestRecord *record = current_request();
    if (record == nullptr) return false;

    char address[INET_ADDRSTRLEN];
    format_address(peer, address);
    const char *const time_text = local_time_text();
    const QuotedField line(request_line_of(*record));
    const QuotedField referer(field_value(*record, kRefererField));
    const QuotedField agent(field_value(*record, kUserAgentField));
    write(address, time_text, line, referer, agent);
    return true;
}

void print_status_and_bytes(int status, unsigned long long body_bytes) noexcept {
    // No answer went out: the status shows as 000, as other servers log it.
    if (body_bytes == 0) {
        std::printf(" %03d %s ", status, kNoValue.data());
    } else {
        std::printf(" %03d %llu ", status, body_bytes);
    }
}

}  // namespace parvel

namespace {

// A combined line composed in one buffer, so that it goes to the output in
// one piece; a line longer than its room (a request line of many escapes)
// is printed in parts instead.
constexpr size_t kCombinedLineRoom = 2048;
constexpr int kLargestThreeDigitStatus = 999;

class CombinedLine {
public:
    void add(std::string_view piece) noexcept {
        if (piece.size() > sizeof text_ - length_) {
            overflowed_ = true;
            return;
        }
        std::memcpy(text_ + length_, piece.data(), piece.size());
        length_ += piece.size();
    }
    void add(const QuotedField &field) noexcept { add({field.data(), static_cast<size_t>(field.length())}); }
    // " 200 1024 ", or " 000 - " when no body byte went out, as print_status_and_bytes writes it.
    void add_status_and_bytes(int status, unsigned long long body_bytes) noexcept {
        const char digits[] = {' ', static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                               static_cast<char>('0' + status % 10), ' '};
        add({digits, sizeof digits});
        if (body_bytes == 0) {
            add(kNoValue);
        } else {
            parvel::DecimalRoom room;
            add(parvel::decimal_digits(body_bytes, room));
        }
        add(" ");
    }
    // False when the line did not fit: nothing was written then.
    bool write() const noexcept {
        if (overflowed_) return false;
        std::fwrite(text_, 1, length_, stdout);
        return true;
    }

private:
    char text_[kCombinedLineRoom];
    size_t length_ = 0;
    bool overflowed_ = false;
};

}  // namespace

namespace parvel {

void write_combined_access_line(const in_addr &peer) noexcept {
    format_combined_line(peer, [](const char *address, const char *time_text, const QuotedField &line,
                                  const QuotedField &referer, const QuotedField &agent) {
        const unsigned long long body_bytes = first_answer.body_end - first_answer.body_start;
        const int status = first_answer.sent ? first_answer.status : 0;
        const unsigned long long shown_bytes = first_answer.sent ? body_bytes : 0;
        if (status >= 0 && status <= kLargestThreeDigitStatus) {
            CombinedLine whole;
            whole.add(address);
            whole.add(" - - [");
            whole.add(time_text);
            whole.add("] \"");
            whole.add(line);
            whole.add("\"");
            whole.add_status_and_bytes(status, shown_bytes);
            whole.add("\"");
            whole.add(referer);
            whole.add("\" \"");
            whole.add(agent);
            whole.add("\"\n");
            if (whole.write()) return;
        }
        std::printf("%s - - [%s] \"%.*s\"", address, time_text, line.length(), line.data());
        print_status_and_bytes(status, shown_bytes);
        std::printf("\"%.*s\" \"%.*s\"\n", referer.length(), referer.data(), agent.length(), agent.data());
    });
}

void DeferredAccessLine::capture(const in_addr &peer) noexcept {
    clear();
    format_combined_line(peer, [this](const char *address, const char *time_text, const QuotedField &line,
                                      const QuotedField &referer, const QuotedField &agent) {
        if (asprintf(&before_status_, "%s - - [%s] \"%.*s\"", address, time_text, line.length(), line.data()) < 0) {
            before_status_ = nullptr;
        }
        if (asprintf(&after_bytes_, "\"%.*s\" \"%.*s\"\n", referer.length(), referer.data(), agent.length(),
                     agent.data()) < 0) {
            after_bytes_ = nullptr;
        }
    });
    sent_ = first_answer.sent;
    status_ = first_answer.status;
    body_start_ = first_answer.body_start;
    body_end_ = first_answer.body_end;
}

void DeferredAccessLine::write(unsigned long long delivered) noexcept {
    if (before_status_ != nullptr && after_bytes_ != nullptr) {
        // A header that did not go out whole is no answer.
        const bool sent = sent_ && delivered >= body_start_;
        const unsigned long long body_bytes = sent ? std::min(delivered, body_end_) - body_start_ : 0;
        std::fputs(before_status_, stdout);
        print_status_and_bytes(sent ? status_ : 0, body_bytes);
        std::fputs(after_bytes_, stdout);
    }
    clear();
}

void DeferredAccessLine::clear() noexcept {
    std::free(before_status_);
    std::free(after_bytes_);
    before_status_ = after_bytes_ = nullptr;
    sent_ = false;
}

}  // namespace parvel

extern "C" void parvel_set_access_log(AccessLogFormat format) {
    const auto raw = raw_format(format);
    if (raw != PARVEL_ACCESS_LOG_DEFAULT && raw != PARVEL_ACCESS_LOG_COMBINED) {
        std::fprintf(stderr,
                     "[ERROR] parvel_set_access_log: Refused access log format %d: not "
                     "PARVEL_ACCESS_LOG_DEFAULT or PARVEL_ACCESS_LOG_COMBINED.\n",
                     static_cast<int>(raw));
        return;
    }
    access_log_format = format;
}
