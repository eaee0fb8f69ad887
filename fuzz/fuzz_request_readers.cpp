// Fuzzes the request readers (method, header fields, query and form values)
// and the percent-decoder against plain models of them. Input: one byte
// giving the name's length, the name, then the bytes of the connection's one
// read (zero bytes included). The connection is one end of a socket pair
// whose other end is closed, so a body that needs more bytes is refused at
// once instead of waiting.
#include "fuzz_common.h"
#include "http_chunked.h"
#include "http_request_record.h"
#include "parvel_internal.h"

#include <sys/socket.h>

#include <optional>

namespace {

// The low five bits of the first byte give the name's length, so a name has at most 31 bytes: 0x25
// asks for 5.
constexpr size_t kNameLengthMask = 0x1f;
// Must equal the body limit of the library, 1 MiB; with another value, model and reader would
// disagree on bodies near the limit.
constexpr size_t kBodyLimit = 1048576;
// Separators within the request line only. Field values are trimmed of space and tab alone, in
// trim().
constexpr std::string_view kBlanks = " \t\n\v\f\r";

using Result = std::optional<std::string>;

// The pair is made on the first call and its open end is reused for every input, so no descriptors
// pile up over a long run.
int closed_connection() {
    static const int fd = [] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) parvel_fuzz::fail("socketpair");
        close(pair[1]);
        return pair[0];
    }();
    return fd;
}

// ---- models -------------------------------------------------------------------

struct Model {
    bool has_line = false;
    // This view, like the ones below, points into the bytes given to model_request, which must
    // outlive the model.
    std::string_view line;
    std::vector<std::string_view> fields;  // the complete field lines
    // Set only by the empty line that ends the header; without it model_body refuses, though the
    // fields found so far still count.
    bool complete = false;
    std::string_view after;
};

// Splits at CRLF pairs, so a lone CR or LF stays inside its line. "GET / HTTP/1.1\r\nA:
// b\r\n\r\nxy" gives one field, "A: b", and "xy" as after.
Model model_request(std::string_view bytes) {
    Model m;
    const size_t crlf = bytes.find("\r\n");
    if (crlf == std::string_view::npos) return m;
    m.has_line = true;
    m.line = bytes.substr(0, crlf);
    std::string_view rest = bytes.substr(crlf + 2);
    for (;;) {
        const size_t end = rest.find("\r\n");
        // An unfinished last line is dropped, while the complete fields before it remain visible
        // to model_header.
        if (end == std::string_view::npos) return m;
        if (end == 0) {
            m.complete = true;
            m.after = rest.substr(2);
            return m;
        }
        m.fields.push_back(rest.substr(0, end));
        rest = rest.substr(end + 2);
    }
}

std::vector<std::string_view> line_fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && kBlanks.find(line[i]) != std::string_view::npos) ++i;
        const size_t start = i;
        while (i < line.size() && kBlanks.find(line[i]) == std::string_view::npos) ++i;
        // Trailing blanks leave i equal to start, and must not add an empty field.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Changes ASCII letters only, so the comparison doesn't depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Returns every match in request order: model_header takes the first, while model_body needs them
// all to detect repeated or conflicting framing.
std::vector<std::string_view> field_values(const Model &m, std::string_view name) {
    std::vector<std::string_view> values;
    for (std::string_view line : m.fields) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The name is not trimmed, so "Host : x" does not match "Host".
        if (lower(line.substr(0, colon)) == lower(name)) values.push_back(trim(line.substr(colon + 1)));
    }
    return values;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string model_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (plus_is_space && text[i] == '+') {
            out += ' ';
            ++i;
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0 &&
                   hex(text[i + 1]) * 16 + hex(text[i + 2]) != 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 3;
        } else {
            // Only one character is copied from a malformed escape and the next is examined
            // afresh, so "%%41" becomes "%A".
            out += text[i++];
        }
    }
    return out;
}

// The first pair whose decoded name matches wins. Splitting comes before decoding, so an escaped
// "&" or "=" stays part of its name or value.
Result model_pair(std::string_view pairs, const std::string &name) {
    size_t start = 0;
    while (start <= pairs.size()) {
        // The last piece has no "&", so its end is the text's size and start moves past it, ending
        // the loop. In "a=1&b" the ends are 3 and 5, and start goes from 0 to 4 to 6.
        const size_t end = std::min(pairs.find('&', start), pairs.size());
        const std::string_view piece = pairs.substr(start, end - start);
        start = end + 1;
        // Without this, an empty name would match the gap in "a=1&&b=2"; it can still match "=x".
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        if (model_decode(piece.substr(0, eq), true) != name) continue;
        return eq == std::string_view::npos ? std::string() : model_decode(piece.substr(eq + 1), true);
    }
    return std::nullopt;
}

Result model_method(const Model &m) {
    if (!m.has_line) return std::nullopt;
    const auto fields = line_fields(m.line);
    if (fields.empty()) return std::nullopt;
    return std::string(fields[0]);
}

Result model_header(const Model &m, const std::string &name) {
    const auto values = field_values(m, name);
    if (values.empty()) return std::nullopt;
    return std::string(values[0]);
}

Result model_query(const Model &m, const std::string &name) {
    if (!m.has_line) return std::nullopt;
    const auto fields = line_fields(m.line);
    if (fields.size() < 2) return std::nullopt;
    // Only the first "?" starts the query; later ones belong to it.
    const size_t q = fields[1].find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return model_pair(fields[1].substr(q + 1), name);
}

// The body as the reader must find it with nothing more to read, or nullopt
// when it is refused.
// A chunked body is decoded by the decoder its own fuzz target checks; here
// what counts is which framing the reader picks and what it makes of it.
std::optional<std::string_view> model_chunked_body(const Model &m) {
    // One buffer serves all calls, so a returned view holds only until the next chunked body is
    // decoded.
    static std::string decoded(kBodyLimit, '\0');
    parvel::ChunkedDecoder decoder(kBodyLimit);
    size_t length = 0;
    decoder.feed(m.after, decoded.data(), &length);
    if (decoder.status() != parvel::ChunkedStatus::Done) return std::nullopt;
    return std::string_view(decoded.data(), length);
}

std::optional<std::string_view> model_body(const Model &m) {
    if (!m.complete) return std::nullopt;
    const auto codings = field_values(m, "transfer-encoding");
    if (!codings.empty()) {
        if (codings.size() != 1 || lower(codings[0]) != "chunked") return std::nullopt;
        // Content-Length beside it: the body is read neither way.
        if (!field_values(m, "content-length").empty()) return std::nullopt;
        return model_chunked_body(m);
    }
    // Counted up to one past the limit: anything longer is refused either way.
    std::optional<size_t> length;
    for (std::string_view text : field_values(m, "content-length")) {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        size_t value = 0;
        for (char c : text) value = std::min(value * 10 + static_cast<size_t>(c - '0'), kBodyLimit + 1);
        if (length && *length != value) return std::nullopt;
        length = value;
    }
    const size_t wanted = length ? *length : 0;
    if (wanted > kBodyLimit || wanted > m.after.size()) return std::nullopt;
    return m.after.substr(0, wanted);
}

Result model_form(const Model &m, const std::string &name) {
    const auto types = field_values(m, "content-type");
    if (types.empty()) return std::nullopt;
    // Parameters after ";" are ignored, and the second trim removes blanks before it, as in
    // "application/x-www-form-urlencoded ; charset=utf-8".
    if (lower(trim(types[0].substr(0, types[0].find(';')))) != "application/x-www-form-urlencoded")
        return std::nullopt;
    const auto body = model_body(m);
    if (!body) return std::nullopt;
    return model_pair(*body, name);
}

// ---- comparison ---------------------------------------------------------------

// A result is a C text: what the model gives is seen up to its first zero byte.
void expect(const char *what, char *got, const Result &expected, std::string_view input) {
    if (!expected) {
        if (got != nullptr) parvel_fuzz::fail(what, input);
    } else {
        if (got == nullptr) parvel_fuzz::fail(what, input);
        const std::string seen = expected->substr(0, expected->find('\0'));
        if (seen != got) parvel_fuzz::fail(what, input);
    }
    // Takes ownership of the reader's heap string; free() accepts the null of an absent value.
    std::free(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The size - 1 bound keeps the name inside the input: a first byte of 10 in a 4-byte input
    // gives 3.
    const size_t name_length = std::min<size_t>(data[0] & kNameLengthMask, size - 1);
    const std::string name = parvel_fuzz::as_c_text(data + 1, name_length, name_length);
    const size_t rest = 1 + name_length;
    // Cut to 4095 bytes, which leaves room for a terminator in the request buffer.
    const std::string bytes(reinterpret_cast<const char *>(data + rest),
                            std::min(size - rest, size_t{REQUEST_BUFFER_SIZE - 1}));
    const std::string_view input(reinterpret_cast<const char *>(data), size);

    // As the server publishes a request.
    const size_t text_length = strnlen(bytes.c_str(), REQUEST_BUFFER_SIZE - 1);
    // Must precede the reader calls and stay alive through them, since they take the request from
    // the state it publishes.
    const parvel::RequestScope scope(closed_connection(), bytes);

    const Model m = model_request(bytes);
    expect("get_request_method differs from the model", get_request_method(), model_method(m), input);
    expect("get_header differs from the model", get_header(name.c_str()), model_header(m, name), input);
    expect("get_query_value differs from the model", get_query_value(name.c_str()), model_query(m, name), input);
    expect("get_form_value differs from the model", get_form_value(name.c_str()), model_form(m, name), input);
    // Asked again, the form reader answers from what it kept (or refused).
    expect("second get_form_value differs", get_form_value(name.c_str()), model_form(m, name), input);
    // Copied up to the first zero byte, so reader and model decode the same text, line ends
    // included.
    const std::string text(current_request_buffer);
    expect("url_decode differs from the model", url_decode(text.c_str()), model_decode(text, false), input);

    parvel_fuzz::check(std::string_view(current_request_buffer, text_length) ==
                           std::string_view(bytes.data(), text_length),
                       "a reader changed current_request_buffer", input);
    return 0;
}
