// An incremental decoder of chunked request bodies. It is fed the bytes
// after the header block in pieces of any size, as they arrive, and writes
// the decoded data into a buffer the caller owns; it allocates nothing.
// Internal to the library (C++ only).
//
// The framing is read strictly: every framing line ends in CRLF, a bare LF or
// a CR without its LF is refused, and so is anything in a chunk-size line that
// is not the size, blanks before an extension, or an extension. A lenient
// reading here would let a request in front of a proxy that reads the framing
// differently smuggle a second request inside its body.
#ifndef PARVEL_HTTP_CHUNKED_H
#define PARVEL_HTTP_CHUNKED_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parvel {

// The longest chunk-size line with its extensions, CRLF not counted.
constexpr size_t MAX_CHUNK_SIZE_LINE_BYTES = 4096;
// The longest trailer section: its field lines with their CRLFs, the empty
// line that ends it not counted.
constexpr size_t MAX_TRAILER_SECTION_BYTES = 8192;
// Room for a refusal text; every one is shorter than 120 characters.
constexpr size_t CHUNKED_PROBLEM_TEXT_SIZE = 128;

enum class ChunkedStatus {
    NeedMore,   // the body has not ended yet
    Done,       // the body has ended with the empty line after its trailers
    Malformed,  // the framing is wrong; problem() says where
    TooLarge    // a chunk size announces more data than the limit allows
};

class ChunkedDecoder {
public:
    // limit: the most decoded bytes accepted.
    explicit ChunkedDecoder(size_t limit) noexcept;

    // Consumes bytes of input (framing and data) and writes the decoded data
    // at out + *out_length, advancing *out_length. out has room for limit
    // bytes; *out_length is 0 at the first call and left to the decoder after.
    // Returns how many input bytes were consumed: all of them while more are
    // needed; on Done, the bytes after the last CRLF of the body are not
    // consumed (they belong to whatever follows the body); on Malformed and
    // TooLarge the byte that decided it and any after it are not consumed.
    // Once the status is not NeedMore, nothing more is consumed.
    size_t feed(std::string_view input, char *out, size_t *out_length) noexcept;

    ChunkedStatus status() const noexcept { return status_; }
    // How many decoded bytes have been written so far.
    size_t decoded_length() const noexcept { return decoded_; }
    // For Malformed and TooLarge, one sentence that says why, such as
    // "Malformed chunked body: invalid chunk size."; "" otherwise.
    const char *problem() const noexcept { return problem_text_; }

private:
    enum class Part {
        SizeDigits,      // the chunk size's hex digits
        SizeBlanks,      // blanks after the size, before an extension
        Extension,       // the extensions, up to the line's CR
        SizeLineLf,      // the LF of the chunk-size line
        Data,            // chunk data
        DataCr,          // the CRLF after chunk data
        DataLf,
        TrailerStart,    // a trailer field line, or the empty line that ends them
        TrailerName,     // a field name up to its colon
        TrailerValue,    // the rest of the field line, up to its CR
        TrailerLineLf,   // the LF of a field line
        EndLf,           // the LF of the empty line that ends the body
        Finished
    };

    bool take(char c) noexcept;
    bool take_size_digit(char c) noexcept;
    bool take_size_end(char c) noexcept;
    bool take_size_blank(char c) noexcept;
    bool take_extension(char c) noexcept;
    bool end_size_line() noexcept;
    bool take_trailer_start(char c) noexcept;
    bool take_trailer_name(char c) noexcept;
    bool take_trailer_value(char c) noexcept;
    bool count_size_line_byte() noexcept;
    bool count_trailer_byte() noexcept;
    size_t copy_data(std::string_view input, char *out, size_t *out_length) noexcept;
    [[gnu::format(printf, 3, 4)]] bool refuse(ChunkedStatus status, const char *format, ...) noexcept;

    size_t limit_;
    size_t decoded_ = 0;
    ChunkedStatus status_ = ChunkedStatus::NeedMore;
    Part part_ = Part::SizeDigits;
    uint64_t chunk_size_ = 0;   // as announced by the current chunk-size line
    uint64_t chunk_left_ = 0;   // of the current chunk's data
    size_t size_digits_ = 0;    // of the current chunk-size line
    size_t line_bytes_ = 0;     // of the current chunk-size line
    size_t trailer_bytes_ = 0;  // of the trailer section so far
    char problem_text_[CHUNKED_PROBLEM_TEXT_SIZE] = {};
};

}  // namespace parvel

#endif  // PARVEL_HTTP_CHUNKED_H
