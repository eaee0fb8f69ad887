// Fuzzes the chunked body decoder. Input: one byte choosing the limit (low
// bits) and the mode (high bit), two bytes giving a split point, then the
// bytes. In the framing mode the bytes are fed as they are; in the encoding
// mode they are data, which the target frames itself (chunk sizes, hex case,
// leading zeros, extensions and trailers taken from the bytes), so the
// decoder must give the data back exactly. Either way the bytes are decoded
// in one piece, split in two at the split point, and one byte at a time, and
// the three must agree on status, decoded bytes, consumed count and text.
#include "fuzz_common.h"
#include "http_chunked.h"

#include <algorithm>
#include <memory>

namespace {

using parvel::ChunkedDecoder;
using parvel::ChunkedStatus;

constexpr size_t kLimits[] = {0, 1, 5, 16, 100, 4096, 65536};
constexpr size_t kLimitCount = sizeof kLimits / sizeof kLimits[0];
constexpr uint8_t kEncodingModeBit = 0x80;
constexpr size_t kHeaderBytes = 3;
constexpr size_t kLongestProblemText = 119;
// Whatever follows a body on a connection; never consumed.
constexpr std::string_view kAfterBody = "GET / HTTP/1.1\r\n";

struct Outcome {
    ChunkedStatus status = ChunkedStatus::NeedMore;
    std::string decoded;
    std::string problem;
    size_t consumed = 0;
    bool operator==(const Outcome &) const = default;
};

// Feeds the pieces in turn; the bytes a call leaves are offered again with
// the next piece, as a reader that keeps them would.
Outcome decode_pieces(std::string_view input, const std::vector<size_t> &ends, size_t limit,
                      std::string_view report) {
    ChunkedDecoder decoder(limit);
    const std::unique_ptr<char[]> out(new char[limit]);  // exactly limit: ASan sees any write past it
    size_t out_length = 0;
    size_t consumed = 0;
    for (const size_t end : ends) {
        consumed += decoder.feed(input.substr(consumed, end - consumed), out.get(), &out_length);
        parvel_fuzz::check(out_length <= limit, "decoded bytes exceed the limit", report);
        parvel_fuzz::check(out_length == decoder.decoded_length(), "decoded_length differs from the output",
                           report);
        if (decoder.status() != ChunkedStatus::NeedMore) break;
        parvel_fuzz::check(consumed == end, "a body that needs more left bytes unconsumed", report);
    }
    return Outcome{decoder.status(), std::string(out.get(), out_length), decoder.problem(), consumed};
}

void check_outcome(const Outcome &o, std::string_view input, std::string_view report) {
    const bool refused = o.status == ChunkedStatus::Malformed || o.status == ChunkedStatus::TooLarge;
    parvel_fuzz::check(refused == !o.problem.empty(), "a problem text without a refusal, or the reverse", report);
    parvel_fuzz::check(o.problem.size() <= kLongestProblemText, "problem text too long", report);
    parvel_fuzz::check(o.consumed <= input.size(), "consumed more than given", report);
    if (o.status == ChunkedStatus::Done) {
        parvel_fuzz::check(o.consumed >= 5 && input.substr(o.consumed - 2, 2) == "\r\n",
                           "a body ended other than on CRLF", report);
    }
}

void decode_three_ways(std::string_view input, size_t split, size_t limit, std::string_view report) {
    std::vector<size_t> every_byte;
    for (size_t i = 1; i <= input.size(); ++i) every_byte.push_back(i);
    if (every_byte.empty()) every_byte.push_back(0);

    const Outcome whole = decode_pieces(input, {input.size()}, limit, report);
    check_outcome(whole, input, report);
    parvel_fuzz::check(decode_pieces(input, {split, input.size()}, limit, report) == whole,
                       "split in two, the body decodes differently", report);
    parvel_fuzz::check(decode_pieces(input, every_byte, limit, report) == whole,
                       "one byte at a time, the body decodes differently", report);
}

// ---- the encoding mode -------------------------------------------------------------

struct Encoded {
    std::string body;           // the framing and data, then kAfterBody
    ChunkedStatus status;       // Done, or TooLarge when the data exceeds the limit
    std::string decoded;        // what the decoder must give
    size_t consumed = 0;
};

// Reads bytes of the program; 0 once it is used up.
struct Program {
    std::string_view bytes;
    uint8_t next() noexcept {
        if (bytes.empty()) return 0;
        const auto b = static_cast<uint8_t>(bytes.front());
        bytes.remove_prefix(1);
        return b;
    }
};

std::string hex_of(size_t n, bool upper, size_t leading_zeros) {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    std::string digits;
    do {
        digits.insert(digits.begin(), (upper ? kUpper : kLower)[n % 16]);
        n /= 16;
    } while (n > 0);
    return std::string(leading_zeros, '0') + digits;
}

// Each chunk: a shape byte (bits: upper case, an extension, blanks before it,
// leading zeros) and a length byte, then that many data bytes.
std::string size_line(size_t size, uint8_t shape, size_t &digits_end) {
    std::string line = hex_of(size, shape & 1, (shape >> 4) & 3);
    digits_end = line.size();
    if (shape & 2) line += (shape & 4) ? " \t; name=\"v;\\\"x\"" : ";ext";
    return line + "\r\n";
}

Encoded encode(std::string_view data_program, size_t limit) {
    Program p{data_program};
    Encoded e;
    e.status = ChunkedStatus::Done;
    bool too_large = false;
    while (!p.bytes.empty()) {
        const uint8_t shape = p.next();
        const size_t size = std::min<size_t>(p.next() % 64 + 1, p.bytes.size());
        if (size == 0) break;
        const std::string_view data = p.bytes.substr(0, size);
        p.bytes.remove_prefix(size);
        size_t digits_end = 0;
        const std::string line = size_line(size, shape, digits_end);
        if (!too_large && e.decoded.size() + size > limit) {
            too_large = true;
            e.status = ChunkedStatus::TooLarge;
            e.consumed = e.body.size() + digits_end;
        }
        if (!too_large) e.decoded += data;
        e.body += line;
        e.body += data;
        e.body += "\r\n";
    }
    e.body += "0";
    const uint8_t last = static_cast<uint8_t>(data_program.empty() ? 0 : data_program.front());
    if (last & 8) e.body += ";end";
    e.body += "\r\n";
    if (last & 0x40) e.body += "Expires: never\r\nX-Empty:\r\n";
    e.body += "\r\n";
    if (!too_large) e.consumed = e.body.size();
    e.body += kAfterBody;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kHeaderBytes) return 0;
    const size_t limit = kLimits[(data[0] & ~kEncodingModeBit) % kLimitCount];
    const bool encoding_mode = (data[0] & kEncodingModeBit) != 0;
    const size_t split_seed = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    const std::string_view rest(reinterpret_cast<const char *>(data + kHeaderBytes), size - kHeaderBytes);
    const std::string_view report(reinterpret_cast<const char *>(data), size);

    if (!encoding_mode) {
        decode_three_ways(rest, split_seed % (rest.size() + 1), limit, report);
        return 0;
    }
    const Encoded e = encode(rest, limit);
    decode_three_ways(e.body, split_seed % (e.body.size() + 1), limit, e.body);
    const Outcome got = decode_pieces(e.body, {e.body.size()}, limit, e.body);
    parvel_fuzz::check(got.status == e.status, "an encoded body gives the wrong status", e.body);
    parvel_fuzz::check(got.decoded == e.decoded, "an encoded body gives the wrong data", e.body);
    parvel_fuzz::check(got.consumed == e.consumed, "an encoded body consumes the wrong count", e.body);
    return 0;
}
