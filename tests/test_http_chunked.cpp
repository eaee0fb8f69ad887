// The chunked body decoder: a table of bodies with the exact bytes they
// decode to, or the exact refusal; every one fed whole, one byte at a time
// and split in two at every point, with the same outcome each time.
#include "http_chunked.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using parvel::ChunkedDecoder;
using parvel::ChunkedStatus;
using parvel::MAX_CHUNK_SIZE_LINE_BYTES;
using parvel::MAX_TRAILER_SECTION_BYTES;

namespace {

// Limit on decoded bytes for the rows that set none of their own. The row with the largest 64-bit
// size quotes it in its expected message.
constexpr size_t kLimit = 1024;

const char *status_name(ChunkedStatus status) {
    switch (status) {
    case ChunkedStatus::NeedMore: return "NeedMore";
    case ChunkedStatus::Done: return "Done";
    case ChunkedStatus::Malformed: return "Malformed";
    case ChunkedStatus::TooLarge: return "TooLarge";
    }
    // Reached only by a value that is none of the four enumerators. The switch has no default, so
    // a compiler can warn about a new one without a name here.
    return "?";
}

// Makes raw bytes readable in a failure message: CR LF comes out as \x0d\x0a. The backslash is
// escaped too, so text in the data that looks like an escape cannot be mistaken for one.
std::string escaped(const std::string &bytes) {
    std::string out;
    for (const char c : bytes) {
        // A char may be signed; without the cast 0xc3 could be printed as ffffffc3, which does not
        // fit into hex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

// What a caller can observe of one decoding. The defaulted comparison takes in all four fields, so
// two ways of feeding count as equal only if status, bytes, message and consumed length agree.
struct Outcome {
    ChunkedStatus status = ChunkedStatus::NeedMore;
    std::string decoded;
    std::string problem;
    size_t consumed = 0;
    bool operator==(const Outcome &) const = default;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same one as Outcome.
void PrintTo(const Outcome &o, std::ostream *os) {
    *os << status_name(o.status) << ", decoded \"" << escaped(o.decoded) << "\" (" << o.decoded.size()
        << " bytes), problem \"" << o.problem << "\", consumed " << o.consumed;
}

// Feeds the pieces in turn, as a reader would that gets them from separate
// reads: the bytes a call does not consume are offered again with the next
// piece, until the status is no longer NeedMore.
Outcome decode_pieces(const std::vector<std::string> &pieces, size_t limit) {
    // One decoder serves all the pieces, since it has to remember between calls where in the
    // framing it stands.
    ChunkedDecoder decoder(limit);
    // Exactly limit bytes, so a write past them is caught by the sanitizers.
    const std::unique_ptr<char[]> out(new char[limit]);
    // Handed to each feed call and not reset in between: the decoder writes behind the bytes that
    // are already there.
    size_t out_length = 0;
    size_t consumed = 0;
    std::string pending;
    for (const std::string &piece : pieces) {
        // Any unconsumed tail stays in front of the new piece, so the bytes keep their order.
        pending += piece;
        const size_t used = decoder.feed(pending, out.get(), &out_length);
        consumed += used;
        pending.erase(0, used);
        // Stops at the end of the body or at a refusal, so that consumed can be compared between
        // ways of feeding. An empty input fed byte by byte has no pieces at all: it skips the loop
        // and reports the decoder's first status, NeedMore.
        if (decoder.status() != ChunkedStatus::NeedMore) break;
    }
    // The length kept by the caller and the decoder's own count must agree, after a refusal as
    // well.
    EXPECT_EQ(out_length, decoder.decoded_length());
    return Outcome{decoder.status(), std::string(out.get(), out_length), decoder.problem(), consumed};
}

Outcome decode_whole(const std::string &input, size_t limit) { return decode_pieces({input}, limit); }

Outcome decode_byte_by_byte(const std::string &input, size_t limit) {
    // With one byte to a piece, every boundary inside a size, a CRLF or a trailer line falls
    // between two calls.
    std::vector<std::string> bytes;
    for (const char c : input) bytes.emplace_back(1, c);
    return decode_pieces(bytes, limit);
}

Outcome decode_split_at(const std::string &input, size_t split, size_t limit) {
    // A split at 0 or at the full length makes one of the pieces empty, so a feed without bytes is
    // covered too.
    return decode_pieces({input.substr(0, split), input.substr(split)}, limit);
}

// The body is accepted + rest: the decoder consumes exactly accepted.
struct Case {
    const char *name;
    // In a refused body this ends just before the byte that gives it away. For the 0x prefix it is
    // "0", because a lone 0 is still a good size, and rest begins with the x.
    std::string accepted;
    std::string rest;
    ChunkedStatus status;
    // What was written by the time decoding stopped, refused or not: five announced bytes followed
    // by an "X" still leave "hello" here.
    std::string decoded;
    std::string problem;
    // Stands last and has a default, so a row can leave it out.
    size_t limit = kLimit;
};

// The messages are compared as whole strings, so a new wording in the decoder has to be repeated
// here.
const std::string kInvalidSize = "Malformed chunked body: invalid chunk size.";
const std::string kOverflow = "Malformed chunked body: chunk size is too large (overflow).";
const std::string kBadExtension = "Malformed chunked body: control character in a chunk extension.";
const std::string kNoCrlfAfterData = "Malformed chunked body: chunk data is not followed by CRLF.";
const std::string kNotCrlf = "Malformed chunked body: a framing line does not end in CRLF.";
// This text and the next write their limits out as numbers, while the table builds its lines from
// the constants. A changed constant therefore calls for a look at both texts.
const std::string kSizeLineTooLong = "Malformed chunked body: chunk-size line longer than 4096 bytes.";
const std::string kTrailerTooLong = "Malformed chunked body: trailer section longer than 8192 bytes.";
const std::string kBadTrailerLine = "Malformed chunked body: trailer line is not a field line (name: value).";

constexpr auto kDone = ChunkedStatus::Done;
constexpr auto kMalformed = ChunkedStatus::Malformed;
constexpr auto kTooLarge = ChunkedStatus::TooLarge;
constexpr auto kNeedMore = ChunkedStatus::NeedMore;

// Decodes to 5 + 6 = 11 bytes and passes with a limit of 11. The row with a limit of 10 feeds the
// same bytes and is refused right after the 6, before any data of the second chunk is written.
const std::string kHelloWorld = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

// A chunk-size line "1" with leading zeros, the whole line n bytes long.
std::string size_line_of(size_t n) { return std::string(n - 1, '0') + "1"; }

// The one trailer field line "X:...\r\n" of n bytes, CRLF included.
std::string trailer_line_of(size_t n) { return "X:" + std::string(n - 4, 'v') + "\r\n"; }

// The table is built on the first call, from strings defined further up in this file. Texts that
// hold a null byte state their length, because the string constructor would otherwise stop at it:
// 16 for the whole body and 6 for its data in the row about framing.
const std::vector<Case> &cases() {
    // Length limits are tried from both sides. A size line may have 4096 bytes before its CRLF,
    // for example "1;" and 4094 letters. The trailer section may have 8192 with the CRLF of its
    // field lines, but without the empty line that closes it. Sixteen F still fit into 64 bits and
    // are merely too large, while 2^60 with one more zero would be 2^64 and is refused at that
    // digit.
    static const std::vector<Case> table = {
        // Bodies that end.
        {"two chunks", kHelloWorld, "", kDone, "hello world", ""},
        {"no data at all", "0\r\n\r\n", "", kDone, "", ""},
        {"hex digits in both cases, leading zeros", "000a\r\n0123456789\r\nA\r\nabcdefghij\r\n00\r\n\r\n", "",
         kDone, "0123456789abcdefghij", ""},
        {"data is not read as framing", std::string("6\r\n\r\n\0\r\n0\r\n0\r\n\r\n", 16), "", kDone,
         std::string("\r\n\0\r\n0", 6), ""},
        {"extensions are skipped", "5;name=value\r\nhello\r\n3 ; a=\"q;x\"\t;b\r\nabc\r\n0;last\r\n\r\n", "",
         kDone, "helloabc", ""},
        {"trailer fields are dropped", "3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum:\r\n\r\n", "", kDone, "abc", ""},
        {"bytes after the body are not consumed", "4\r\nwxyz\r\n0\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", kDone,
         "wxyz", ""},
        {"chunk-size line at its longest", size_line_of(MAX_CHUNK_SIZE_LINE_BYTES) + "\r\nx\r\n0\r\n\r\n", "",
         kDone, "x", ""},
        {"extension up to the longest line",
         "1;" + std::string(MAX_CHUNK_SIZE_LINE_BYTES - 2, 'e') + "\r\ny\r\n0\r\n\r\n", "", kDone, "y", ""},
        {"trailer section at its longest", "0\r\n" + trailer_line_of(MAX_TRAILER_SECTION_BYTES) + "\r\n", "", kDone,
         "", ""},
        {"limit exactly reached", kHelloWorld, "", kDone, "hello world", "", 11},
        {"nothing decoded with a limit of 0", "0\r\n\r\n", "", kDone, "", "", 0},

        // Bodies that have not ended.
        {"no bytes yet", "", "", kNeedMore, "", ""},
        {"within chunk data", "5\r\nhel", "", kNeedMore, "hel", ""},
        {"within the trailer section", "3\r\nabc\r\n0\r\nX: y\r\n", "", kNeedMore, "abc", ""},

        // Chunk sizes.
        {"no size", "", "\r\n", kMalformed, "", kInvalidSize},
        {"a sign", "", "+5\r\nhello\r\n0\r\n\r\n", kMalformed, "", kInvalidSize},
        {"white space before the size", "", " 5\r\nhello\r\n0\r\n\r\n", kMalformed, "", kInvalidSize},
        {"a 0x prefix", "0", "x5\r\nhello\r\n0\r\n\r\n", kMalformed, "", kInvalidSize},
        {"a letter after the size", "5", "g\r\nhello\r\n0\r\n\r\n", kMalformed, "", kInvalidSize},
        {"blanks without an extension", "5 \t", "\r\nhello\r\n0\r\n\r\n", kMalformed, "", kInvalidSize},
        {"size beyond 64 bits", "1000000000000000", "0\r\n", kMalformed, "", kOverflow},
        {"the largest 64-bit size is only too large", "FFFFFFFFFFFFFFFF", "\r\n", kTooLarge, "",
         "Chunked body exceeds the limit of 1024 bytes."},
        {"chunk-size line one byte too long", std::string(MAX_CHUNK_SIZE_LINE_BYTES, '0'), "1\r\nx\r\n0\r\n\r\n",
         kMalformed, "", kSizeLineTooLong},
        {"extension one byte too long", "1;" + std::string(MAX_CHUNK_SIZE_LINE_BYTES - 2, 'e'), "e\r\ny\r\n0\r\n\r\n",
         kMalformed, "", kSizeLineTooLong},

        // Extensions.
        {"a control character in an extension", "5;a=", "\x01\r\nhello\r\n0\r\n\r\n", kMalformed, "",
         kBadExtension},
        {"DEL in an extension", "5;", "\x7f\r\nhello\r\n0\r\n\r\n", kMalformed, "", kBadExtension},

        // Line ends.
        {"bare LF after the size", "5", "\nhello\r\n0\r\n\r\n", kMalformed, "", kNotCrlf},
        {"CR without LF after the size", "5\r", "hello\r\n0\r\n\r\n", kMalformed, "", kNotCrlf},
        {"bare LF in an extension", "5;a", "\nhello\r\n0\r\n\r\n", kMalformed, "", kNotCrlf},
        {"bare LF after blanks", "5 ", "\nhello\r\n0\r\n\r\n", kMalformed, "", kNotCrlf},
        {"bare LF after the last chunk", "0", "\n\r\n", kMalformed, "", kNotCrlf},
        {"bare LF ending the trailers", "0\r\n", "\n", kMalformed, "", kNotCrlf},
        {"CR without LF ending the trailers", "0\r\n\r", "\r\n", kMalformed, "", kNotCrlf},
        {"bare LF after a trailer field", "0\r\nX: a", "\n\r\n", kMalformed, "", kNotCrlf},
        {"CR without LF after a trailer field", "0\r\nX: a\r", "X: b\r\n\r\n", kMalformed, "", kNotCrlf},

        // After chunk data.
        {"more data than announced", "5\r\nhello", "X\r\n0\r\n\r\n", kMalformed, "hello", kNoCrlfAfterData},
        {"LF alone after data", "5\r\nhello", "\n0\r\n\r\n", kMalformed, "hello", kNoCrlfAfterData},
        {"CR alone after data", "5\r\nhello\r", "0\r\n\r\n", kMalformed, "hello", kNoCrlfAfterData},

        // Trailers.
        {"trailer line without a colon", "0\r\nNoColon", "\r\n\r\n", kMalformed, "", kBadTrailerLine},
        {"trailer line without a name", "0\r\n", ":x\r\n\r\n", kMalformed, "", kBadTrailerLine},
        {"folded trailer line", "0\r\nX: a\r\n", " b\r\n\r\n", kMalformed, "", kBadTrailerLine},
        {"blank before the colon", "0\r\nName", " : x\r\n\r\n", kMalformed, "", kBadTrailerLine},
        {"control character in a trailer value", "0\r\nX: a", std::string("\0\r\n\r\n", 5), kMalformed, "",
         kBadTrailerLine},
        // The field line's LF is its 8193rd byte.
        {"trailer section one byte too long",
         "0\r\n" + trailer_line_of(MAX_TRAILER_SECTION_BYTES + 1).substr(0, MAX_TRAILER_SECTION_BYTES), "\n\r\n",
         kMalformed, "", kTrailerTooLong},

        // The limit.
        {"limit one byte short", "5\r\nhello\r\n6", "\r\n world\r\n0\r\n\r\n", kTooLarge, "hello",
         "Chunked body exceeds the limit of 10 bytes.", 10},
        {"any data with a limit of 0", "1", "\r\nx\r\n0\r\n\r\n", kTooLarge, "",
         "Chunked body exceeds the limit of 0 bytes.", 0},
        {"the limit is decided before the extension", "6", ";\x01\r\n", kTooLarge, "",
         "Chunked body exceeds the limit of 5 bytes.", 5},
    };
    return table;
}

// Without this GoogleTest would print a Case as a dump of its raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Each TEST_P on this class runs once for every row of cases().
class ChunkedBody : public ::testing::TestWithParam<Case> {};

// GoogleTest takes only letters, digits and underscores here, so "a 0x prefix" becomes
// a_0x_prefix. The results must be unique: two row names that differ only in punctuation would
// clash.
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    std::string name;
    for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// The consumed count is the length of accepted alone: rest is offered to the decoder but must be
// left unread.
Outcome expected_outcome(const Case &c) {
    return Outcome{c.status, c.decoded, c.problem, c.accepted.size()};
}

// The decoder gets rest in the same call as the body, so it has to find the end, or the offending
// byte, by itself.
TEST_P(ChunkedBody, DecodesToTheExactBytesOrRefusal) {
    const Case &c = GetParam();
    EXPECT_EQ(decode_whole(c.accepted + c.rest, c.limit), expected_outcome(c));
}

// No later byte is in sight during a call, so a refusal that needed to look ahead would come too
// late and change the consumed count.
TEST_P(ChunkedBody, OneByteAtATimeGivesTheSame) {
    const Case &c = GetParam();
    EXPECT_EQ(decode_byte_by_byte(c.accepted + c.rest, c.limit), expected_outcome(c));
}

TEST_P(ChunkedBody, EverySplitInTwoGivesTheSame) {
    const Case &c = GetParam();
    const std::string input = c.accepted + c.rest;
    const Outcome expected = expected_outcome(c);
    // Both ends are included, so the five bytes of "0\r\n\r\n" are split in six ways.
    for (size_t split = 0; split <= input.size(); ++split) {
        const Outcome got = decode_split_at(input, split, c.limit);
        // Compared by hand so that the test can return at the first bad position, with one failure
        // that names it and not one for each split.
        if (got != expected) {
            ADD_FAILURE() << "split at " << split << ": " << ::testing::PrintToString(got);
            return;
        }
    }
}

// The names come out like Table/ChunkedBody.OneByteAtATimeGivesTheSame/two_chunks.
INSTANTIATE_TEST_SUITE_P(Table, ChunkedBody, ::testing::ValuesIn(cases()), case_name);

// The body has an extension, two chunks and a trailer field, so the prefixes end in each part of
// the framing. A prefix must be neither taken for a whole body nor refused.
TEST(ChunkedDecoder, EveryProperPrefixOfABodyNeedsMore) {
    const std::string body = "5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nX: y\r\n\r\n";
    for (size_t n = 0; n < body.size(); ++n) {
        const Outcome got = decode_whole(body.substr(0, n), kLimit);
        ASSERT_EQ(got.status, ChunkedStatus::NeedMore) << "prefix of " << n << " bytes";
        // Nothing is held back while the decoder waits: even a CR at the end of the prefix counts
        // as consumed.
        ASSERT_EQ(got.consumed, n);
        ASSERT_TRUE(got.problem.empty());
    }
    // Only the last LF was lacking, so that single byte completes the body.
    EXPECT_EQ(decode_whole(body, kLimit).status, ChunkedStatus::Done);
}

TEST(ChunkedDecoder, ConsumesNothingOnceFinished) {
    char out[16];
    size_t out_length = 0;

    ChunkedDecoder done(sizeof out);
    // The body is 11 bytes long, 6 for the chunk and 5 for the end; the four letters of "rest"
    // stay with the caller.
    EXPECT_EQ(done.feed("1\r\na\r\n0\r\n\r\nrest", out, &out_length), 11u);
    // A second well-formed body is ignored, so the output stays at the single "a" and a decoder
    // serves one body only.
    EXPECT_EQ(done.feed("1\r\nb\r\n0\r\n\r\n", out, &out_length), 0u);
    EXPECT_EQ(done.status(), ChunkedStatus::Done);
    EXPECT_EQ(std::string(out, out_length), "a");
    EXPECT_STREQ(done.problem(), "");

    ChunkedDecoder refused(sizeof out);
    // The variable still holds the 1 from the first decoder, and the new one has to start at the
    // beginning of the buffer.
    out_length = 0;
    // The refused byte itself is not consumed, hence 0 and not 1.
    EXPECT_EQ(refused.feed("z", out, &out_length), 0u);
    // A good body afterwards does not lift the refusal: status and message stay those of the first
    // problem.
    EXPECT_EQ(refused.feed("0\r\n\r\n", out, &out_length), 0u);
    EXPECT_EQ(refused.status(), ChunkedStatus::Malformed);
    EXPECT_EQ(refused.problem(), kInvalidSize);
}

}  // namespace
