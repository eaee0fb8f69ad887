// Text: utf8_length over tables of well-formed and ill-formed sequences, and
// get_form_text over loopback with the server in a child process (trimming,
// the bound in characters, ill-formed and absent fields, a refused body),
// with its refusal of a negative bound in the test's process.
#include "parvel.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

using parvel_test::capture_stderr;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// One table row. The text goes to utf8_length through c_str(), so a row can't hold a NUL byte
// inside its text: everything after it would go untested.
struct Utf8Case {
    const char *label;
    std::string text;
    long length;  // -1: not valid
};

TEST(Utf8Length, WellFormedTextsCountTheirCodePoints) {
    // The rows sit on the edges where the sequence length changes, so an off-by-one in a range
    // check shows up. In the mixed word the literal is split after \xb8 because a hex escape takes
    // in every hex digit that follows, and the "be" of "benhavn" would join it. Its length is 9
    // for the word, 2 spaces, the euro sign and the emoji: 13.
    const std::vector<Utf8Case> cases = {
        {"empty", "", 0},
        {"ASCII", "abc", 3},
        {"DEL, the last one-byte form", "\x7f", 1},
        {"U+0080, the first two-byte form", "\xc2\x80", 1},
        {"U+00E9", "\xc3\xa9", 1},
        {"U+07FF, the last two-byte form", "\xdf\xbf", 1},
        {"U+0800, the first three-byte form", "\xe0\xa0\x80", 1},
        {"U+20AC", "\xe2\x82\xac", 1},
        {"U+D7FF, just below the surrogates", "\xed\x9f\xbf", 1},
        {"U+E000, just above them", "\xee\x80\x80", 1},
        {"U+FFFF", "\xef\xbf\xbf", 1},
        {"U+10000, the first four-byte form", "\xf0\x90\x80\x80", 1},
        {"U+1F600", "\xf0\x9f\x98\x80", 1},
        {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", 1},
        {"a mixed word", "K\xc3\xb8" "benhavn \xe2\x82\xac \xf0\x9f\x98\x80", 13},
    };
    for (const Utf8Case &c : cases) {
        // EXPECT_EQ lets the loop go on after a failure, so the label is what tells which row
        // failed.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(utf8_length(c.text.c_str()), c.length);
    }
}

TEST(Utf8Length, IllFormedTextsAndNullAreMinusOne) {
    // Overlong rows encode a value that fits a shorter form: C1 BF carries 0x7F, which needs one
    // byte, and E0 9F BF carries 0x7FF, which needs two. The surrogate pair is D83D DE00, the
    // UTF-16 form of U+1F600, and is refused although the four-byte form of that code point is
    // valid. In the rows cut at the end, the next byte is the terminating NUL, which must end the
    // scan and not be skipped as a continuation byte.
    const std::vector<Utf8Case> cases = {
        {"overlong NUL", "\xc0\x80", -1},
        {"overlong two-byte", "\xc1\xbf", -1},
        {"overlong three-byte", "\xe0\x80\x80", -1},
        {"overlong U+07FF in three bytes", "\xe0\x9f\xbf", -1},
        {"overlong four-byte", "\xf0\x80\x80\x80", -1},
        {"overlong U+FFFF in four bytes", "\xf0\x8f\xbf\xbf", -1},
        {"U+D800, the first surrogate", "\xed\xa0\x80", -1},
        {"U+DFFF, the last surrogate", "\xed\xbf\xbf", -1},
        {"a surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", -1},
        {"U+110000", "\xf4\x90\x80\x80", -1},
        {"lead F5", "\xf5\x80\x80\x80", -1},
        {"lead F8, a five-byte form", "\xf8\x88\x80\x80\x80", -1},
        {"FE", "\xfe", -1},
        {"FF", "\xff", -1},
        {"a cut two-byte sequence", "\xc3", -1},
        {"a cut three-byte sequence", "\xe2\x82", -1},
        {"a cut four-byte sequence", "\xf0\x9f\x98", -1},
        {"cut at the end of a text", "abc\xc3", -1},
        {"a sequence cut by ASCII", "\xe2\x82" "a", -1},
        {"a stray continuation byte", "\x80", -1},
        {"a stray one inside a text", "a\xbf" "b", -1},
        {"one continuation byte too many", "\xc3\xa9\xa9", -1},
        {"Latin-1, not UTF-8", "caf\xe9", -1},
    };
    for (const Utf8Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(utf8_length(c.text.c_str()), c.length);
    }
    // Kept out of the table because a std::string can't be built from a null pointer.
    EXPECT_EQ(utf8_length(nullptr), -1);
}

// ---- get_form_text over the wire ---------------------------------------------

void reply(const std::string &text) { send(current_client_socket, text.data(), text.size(), MSG_NOSIGNAL); }

// "[TEXT] STATUS" or "NULL STATUS" for ?name=N&max=M.
void form_text_handler(UrlParams *) {
    char *name = get_query_value("name");
    char *max = get_query_value("max");
    // Starts at a value that no row sent to this handler expects, so a call that left the status
    // unset would fail the comparison.
    FormTextStatus status = FORM_TEXT_BAD_LIMIT;
    char *text = get_form_text(name, max != nullptr ? std::atol(max) : 0, &status);
    // The brackets keep an empty text, "[]", apart from a null result, "NULL".
    reply((text != nullptr ? "[" + std::string(text) + "]" : std::string("NULL")) + " " + std::to_string(status));
    // The caller owns all three strings; free accepts the null ones.
    std::free(text);
    std::free(name);
    std::free(max);
}

// The same field twice, the second time without a status to fill.
void twice_handler(UrlParams *) {
    char *first = get_form_text("a", 10, nullptr);
    // Trimming in the first call must leave the stored field intact, or this one would give a
    // different text.
    char *second = get_form_text("a", 10, nullptr);
    reply(std::string(first != nullptr ? first : "NULL") + "|" + (second != nullptr ? second : "NULL"));
    std::free(first);
    std::free(second);
}

// Decoded, "place" has two spaces before the word and a tab, CR and LF after it, "blank" is three
// spaces and a tab, and "wide" is 3 characters in 9 bytes. The last four fields decode to
// ill-formed UTF-8.
const std::string kFields =
    "place=++K%C3%B8benhavn%09%0D%0A&empty=&blank=+%20%09+&inner=+a++b+&wide=%C3%A9%E2%82%AC%F0%9F%98%80"
    "&cut=%C3&surrogate=%ED%A0%80&overlong=%C0%AF&latin=caf%E9";

std::string form_post(const std::string &target, const std::string &body,
                      const std::string &type = "application/x-www-form-urlencoded") {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Builds the reply form_text_handler gives for a status, so the two formats must change together.
// The text counts only with FORM_TEXT_OK.
std::string shown(FormTextStatus status, const std::string &text = "") {
    return (status == FORM_TEXT_OK ? "[" + text + "]" : std::string("NULL")) + " " + std::to_string(status);
}

TEST(FormText, TrimmedValidAndBoundedInCharacters) {
    TempDir root;
    ServerProcess server(root.path(), [] {
        set_handler("/text", form_text_handler);
        set_handler("/twice", twice_handler);
    });
    ASSERT_TRUE(server.started());
    // The bound is inclusive and applies after trimming: "place" decodes to 14 characters, yet
    // passes with max=9 and fails only at 8, and "blank" passes with max=0.
    const struct {
        const char *query;
        std::string reply;
    } rows[] = {
        // 9 characters in 10 bytes: the bound counts characters.
        {"name=place&max=9", shown(FORM_TEXT_OK, "K\xc3\xb8" "benhavn")},
        {"name=place&max=8", shown(FORM_TEXT_TOO_LONG)},
        {"name=wide&max=3", shown(FORM_TEXT_OK, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")},
        {"name=wide&max=2", shown(FORM_TEXT_TOO_LONG)},
        // Blanks inside stay; an empty or all-blank field is an empty text.
        {"name=inner&max=4", shown(FORM_TEXT_OK, "a  b")},
        {"name=empty&max=0", shown(FORM_TEXT_OK, "")},
        {"name=blank&max=0", shown(FORM_TEXT_OK, "")},
        {"name=cut&max=10", shown(FORM_TEXT_INVALID_UTF8)},
        {"name=surrogate&max=10", shown(FORM_TEXT_INVALID_UTF8)},
        {"name=overlong&max=10", shown(FORM_TEXT_INVALID_UTF8)},
        {"name=latin&max=10", shown(FORM_TEXT_INVALID_UTF8)},
        {"name=absent&max=10", shown(FORM_TEXT_ABSENT)},
        {"max=10", shown(FORM_TEXT_ABSENT)},  // a null name
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.query);
        // Every row posts the same body; the field name and the bound travel in the query string.
        const ServerProcess::Exchange exchange = server.exchange(form_post(std::string("/text?") + row.query, kFields));
        EXPECT_EQ(exchange.reply, row.reply);
        EXPECT_EQ(exchange.err, "");
    }
    // A body that is no form has no fields; a refused body says so, with the
    // line of the reader that read it.
    EXPECT_EQ(server.exchange(form_post("/text?name=place&max=99", kFields, "text/plain")).reply,
              shown(FORM_TEXT_ABSENT));
    // Only the headers are sent: the declared 2000000 bytes are already over the limit, so the
    // refusal can't depend on the body arriving.
    const ServerProcess::Exchange refused = server.exchange(
        "POST /text?name=a&max=9 HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 2000000\r\n\r\n");
    EXPECT_EQ(refused.reply, shown(FORM_TEXT_BODY_REFUSED));
    EXPECT_EQ(refused.err, "[ERROR] get_form_value: Body of 2000000 bytes exceeds the limit of 1048576 bytes.\n");
    EXPECT_EQ(server.exchange(form_post("/twice", "a=%20x%20")).reply, "x|x");
}

TEST(FormText, ANegativeBoundIsRefusedBeforeTheBodyIsRead) {
    // Both outputs start at values the refusal must replace: a success status and a non-null
    // pointer, which is only compared, never dereferenced or freed.
    FormTextStatus status = FORM_TEXT_OK;
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(capture_stderr([&] { text = get_form_text("a", -1, &status); }),
              "[ERROR] get_form_text: Refused a negative max_chars (-1).\n");
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(status, FORM_TEXT_BAD_LIMIT);
    // With a null name as well, the bound is still what gets reported, and the null status is
    // tolerated.
    EXPECT_EQ(capture_stderr([&] { text = get_form_text(nullptr, -2, nullptr); }),
              "[ERROR] get_form_text: Refused a negative max_chars (-2).\n");
    // Outside a request a field is absent, with no line.
    EXPECT_EQ(capture_stderr([&] { text = get_form_text("a", 5, &status); }), "");
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(status, FORM_TEXT_ABSENT);
}

}  // namespace
