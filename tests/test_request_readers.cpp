// The request readers (method, header fields, query and form values) and
// the percent-decoder: tables of requests and exact results over loopback,
// with the server in a child process, and the calls made outside a request.
#include "http_request_record.h"
#include "parvel_internal.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// A reader's result as the handlers report it: "NULL" or the text in brackets.
std::string shown(char *result) {
    // Null is tested first because building a std::string from a null pointer is undefined. The
    // brackets keep an empty value, "[]", apart from no value, "NULL", and a value that reads NULL
    // would come out as "[NULL]". The function takes ownership of result: the text is copied
    // before the free, so a caller must not touch the pointer afterwards.
    if (result == nullptr) return "NULL";
    std::string text = std::string("[") + result + "]";
    std::free(result);
    return text;
}

// The handler's reply, raw, so the test sees exactly what the reader gave.
void reply(const std::string &text) { send(current_client_socket, text.data(), text.size(), MSG_NOSIGNAL); }

// The name a handler looks up comes in the cookie "ask", so that neither the
// query nor the body under test carries it.
std::string asked_name() {
    // get_cookie's result is freed here once copied. A missing cookie turns into an empty name, so
    // the handlers below pass their reader a real string and not null; null names have a test of
    // their own, ANullNameGivesNull.
    char *name = get_cookie("ask");
    std::string text = name != nullptr ? name : "";
    std::free(name);
    return text;
}

void method_handler(UrlParams *) { reply(shown(get_request_method())); }
void header_handler(UrlParams *) { reply(shown(get_header(asked_name().c_str()))); }
void query_handler(UrlParams *) { reply(shown(get_query_value(asked_name().c_str()))); }
void form_handler(UrlParams *) { reply(shown(get_form_value(asked_name().c_str()))); }

// Decodes the X-Text header's value.
void decode_handler(UrlParams *) {
    char *text = get_header("X-Text");
    // Two separate buffers are in play: shown frees the decoded one, and the next line frees the
    // header value. A request without X-Text passes null on to url_decode, which gives null back,
    // so the reply would be "NULL".
    reply(shown(url_decode(text)));
    std::free(text);
}

void register_handlers() {
    set_handler("/method", method_handler);
    set_handler("/header", header_handler);
    set_handler("/query", query_handler);
    set_handler("/form", form_handler);
    set_handler("/decode", decode_handler);
}

class RequestReaders : public ::testing::Test {
protected:
    // Members are built in the order they are declared and destroyed in reverse, so root must stay
    // above server: the server's constructor needs root.path(), and the directory has to outlive
    // the server.
    TempDir root;
    ServerProcess server{root.path(), register_handlers};

    // Sends request and expects exactly reply, with nothing on standard error.
    void expect_reply(const std::string &request, const std::string &expected) {
        SCOPED_TRACE(request);
        const ServerProcess::Exchange exchange = server.exchange(request);
        EXPECT_EQ(exchange.reply, expected);
        EXPECT_EQ(exchange.err, "");
    }
};

// Gives a complete header line with its CR LF, so a caller ending the header block adds just one
// more CR LF. The name goes in raw, spaces and '=' included: for "a=b" the line is "Cookie:
// ask=a=b", and the lookup works only if the cookie's value runs on past the second '='.
std::string ask_cookie(const std::string &name) { return "Cookie: ask=" + name + "\r\n"; }

std::string repeated(char c, size_t count) { return std::string(count, c); }

// key1=v1&key2=v2&...&keyN=vN
std::string numbered_pairs(int count) {
    std::string pairs;
    // The separator goes before each pair but the first, so there is no trailing '&': a count of 3
    // gives key1=v1&key2=v2&key3=v3, and a count of 0 gives an empty string.
    for (int i = 1; i <= count; ++i) {
        if (i > 1) pairs += "&";
        pairs += "key" + std::to_string(i) + "=v" + std::to_string(i);
    }
    return pairs;
}

// name is the field to look up where the test adds the cookie line itself. The tables whose input
// already holds the cookie, or that look nothing up, leave it empty.
struct Row {
    std::string input;
    std::string name;
    std::string expected;
};

TEST_F(RequestReaders, MethodIsTheRequestLinesFirstField) {
    ASSERT_TRUE(server.started());
    const Row rows[] = {
        {"GET /method HTTP/1.1\r\n\r\n", "", "[GET]"},
        {"POST /method HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", "[POST]"},
        {"DELETE /method/7 HTTP/1.1\r\n\r\n", "", "[DELETE]"},
        {"HEAD /method HTTP/1.0\r\n\r\n", "", "[HEAD]"},
        {"get /method HTTP/1.1\r\n\r\n", "", "[get]"},
        {"M-SEARCH\t/method HTTP/1.1\r\n\r\n", "", "[M-SEARCH]"},
        {" OPTIONS /method HTTP/1.1\r\n\r\n", "", "[OPTIONS]"},
    };
    for (const Row &row : rows) expect_reply(row.input, row.expected);
}

TEST_F(RequestReaders, HeaderFieldsAreFoundInTheHeaderBlockOnly) {
    ASSERT_TRUE(server.started());
    // The block stops after a complete line and without the empty line, so each row can add its
    // cookie and then choose how the header block ends. X-Spaced has blanks around and inside its
    // value to show that the outer ones are dropped and the inner one kept; X-Url shows that the
    // first colon alone splits name from value.
    const std::string block = "GET /header HTTP/1.1\r\nHost: example.org\r\nX-Spaced: \t  two words \t \r\n"
                              "X-Empty:\r\nX-Blank: \t \r\nX-Twice: first\r\nX-Twice: second\r\n"
                              "X-Url: http://a.example:8080/p?q=1\r\nno colon here\r\n"
                              "Content-Length: 12\r\n";
    const Row rows[] = {
        {block + ask_cookie("Host") + "\r\n", "", "[example.org]"},
        {block + ask_cookie("host") + "\r\n", "", "[example.org]"},
        {block + ask_cookie("HOST") + "\r\n", "", "[example.org]"},
        {block + ask_cookie("x-spaced") + "\r\n", "", "[two words]"},
        {block + ask_cookie("X-Empty") + "\r\n", "", "[]"},
        {block + ask_cookie("X-Blank") + "\r\n", "", "[]"},
        {block + ask_cookie("X-Twice") + "\r\n", "", "[first]"},
        {block + ask_cookie("X-Url") + "\r\n", "", "[http://a.example:8080/p?q=1]"},
        {block + ask_cookie("X-Missing") + "\r\n", "", "NULL"},
        {block + ask_cookie("no colon here") + "\r\n", "", "NULL"},
        {block + ask_cookie("Cookie") + "\r\n", "", "[ask=Cookie]"},
        // The request line is no field, and the body is never searched.
        {block + ask_cookie("GET /header HTTP/1.1") + "\r\n", "", "NULL"},
        {block + ask_cookie("X-Body") + "\r\nX-Body: hidden", "", "NULL"},
        // Without the empty line, the complete lines still count; a line cut
        // off by the end of the request does not.
        {block + ask_cookie("Host"), "", "[example.org]"},
        {block + ask_cookie("X-Cut") + "X-Cut: never ended", "", "NULL"},
        {"GET /header HTTP/1.1\r\n" + ask_cookie("Host") + "\r\n", "", "NULL"},
    };
    for (const Row &row : rows) expect_reply(row.input, row.expected);
}

TEST_F(RequestReaders, QueryValuesAreDecodedWithPlusAsSpaceAndHaveNoLimits) {
    ASSERT_TRUE(server.started());
    const std::string long_value = repeated('x', 280);
    const std::string long_key = repeated('k', 100);
    // A key with no text gives an empty value, with or without its '=', while an absent key gives
    // NULL. Decoding runs once, from left to right: in "%%41" the first '%' has no two hex digits
    // after it and stays, then "%41" becomes 'A', giving "%A"; "%2500" becomes "%00" and is not
    // decoded again.
    const Row rows[] = {
        {"/query?q=x", "q", "[x]"},
        {"/query?q=", "q", "[]"},
        {"/query?q", "q", "[]"},
        {"/query?a=1&q=2", "q", "[2]"},
        {"/query?q=1&q=2", "q", "[1]"},
        {"/query?q=1", "z", "NULL"},
        {"/query?Q=1", "q", "NULL"},
        {"/query", "q", "NULL"},
        {"/query?", "q", "NULL"},
        {"/query/sub?q=in+sub", "q", "[in sub]"},
        {"/query?q=a+b", "q", "[a b]"},
        {"/query?q=a%2Bb%20c", "q", "[a+b c]"},
        {"/query?q=a=b=c", "q", "[a=b=c]"},
        {"/query?&&q=1&", "q", "[1]"},
        {"/query?=x", "", "[x]"},
        // Malformed escapes and "%00" stay as written.
        {"/query?q=%", "q", "[%]"},
        {"/query?q=%4", "q", "[%4]"},
        {"/query?q=%zz", "q", "[%zz]"},
        {"/query?q=%%41", "q", "[%A]"},
        {"/query?q=100%25", "q", "[100%]"},
        {"/query?q=%00", "q", "[%00]"},
        {"/query?q=a%00b", "q", "[a%00b]"},
        {"/query?q=%2500", "q", "[%00]"},
        // UTF-8 passes through, escaped or not.
        {"/query?q=%C3%A9t%C3%A9", "q", "[\xC3\xA9t\xC3\xA9]"},
        {"/query?q=\xC3\xA9t\xC3\xA9", "q", "[\xC3\xA9t\xC3\xA9]"},
        // Keys are compared after decoding.
        {"/query?my+key=1", "my key", "[1]"},
        {"/query?my%20key=2", "my key", "[2]"},
        {"/query?%71=3", "q", "[3]"},
        {"/query?%C3%A9=4", "\xC3\xA9", "[4]"},
        {"/query?a%3Db=5", "a=b", "[5]"},
        // No cut at 63 or 255 characters, no 16-pair limit.
        {"/query?q=" + long_value, "q", "[" + long_value + "]"},
        {"/query?" + long_key + "=long", long_key, "[long]"},
        {"/query?" + numbered_pairs(20), "key17", "[v17]"},
        {"/query?" + numbered_pairs(20), "key20", "[v20]"},
    };
    for (const Row &row : rows) {
        // The name travels undecoded in the cookie while row.input travels escaped in the request
        // line, so "my key" finds "my+key" only if the reader decodes the key before comparing.
        expect_reply("GET " + row.input + " HTTP/1.1\r\nHost: t\r\n" + ask_cookie(row.name) + "\r\n",
                     row.expected);
    }
}

std::string form_request(const std::string &content_type, const std::string &body, const std::string &name) {
    std::string request = "POST /form HTTP/1.1\r\nHost: t\r\n" + ask_cookie(name);
    // An empty content_type leaves the whole field out, which is how the table's last row tests a
    // body with no declared type.
    if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
    return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(RequestReaders, FormValuesAreDecodedFromAFormBody) {
    ASSERT_TRUE(server.started());
    const std::string form = "application/x-www-form-urlencoded";
    const std::string fields = "title=%3Cb%3EDune%3C%2Fb%3E&author=Frank+Herbert&city=K%C3%B8benhavn&empty=&bare";
    const std::string long_value = repeated('y', 3000);
    struct FormRow {
        std::string content_type, body, name, expected;
    };
    // The expected city is split into two literals because a hex escape takes in as many hex
    // digits as follow: unsplit, \xB8 would swallow the 'b' and 'e' of "benhavn" too. In the type
    // rows, blanks around the type are ignored, but form + "x" must fail, so comparing just the
    // beginning of the type is not enough.
    const FormRow rows[] = {
        {form, fields, "title", "[<b>Dune</b>]"},
        {form, fields, "author", "[Frank Herbert]"},
        {form, fields, "city", "[K\xC3\xB8" "benhavn]"},
        {form, fields, "empty", "[]"},
        {form, fields, "bare", "[]"},
        {form, fields, "absent", "NULL"},
        {form, "a=%zz%4%&b=%00", "a", "[%zz%4%]"},
        {form, "a=%zz%4%&b=%00", "b", "[%00]"},
        {form, "a+b=c+d", "a b", "[c d]"},
        {form, "long=" + long_value, "long", "[" + long_value + "]"},
        {form, numbered_pairs(40), "key33", "[v33]"},
        {form, "", "a", "NULL"},
        // The type is compared without case; parameters are allowed.
        {form + "; charset=UTF-8", "a=1", "a", "[1]"},
        {"Application/X-WWW-Form-URLEncoded;charset=utf-8", "a=2", "a", "[2]"},
        {"  " + form + "  ; charset=UTF-8", "a=3", "a", "[3]"},
        // Anything else is no form.
        {"text/plain", "a=1", "a", "NULL"},
        {"multipart/mixed; boundary=x", "a=1", "a", "NULL"},
        {form + "x", "a=1", "a", "NULL"},
        {"", "a=1", "a", "NULL"},
    };
    for (const FormRow &row : rows) {
        expect_reply(form_request(row.content_type, row.body, row.name), row.expected);
    }
}

TEST_F(RequestReaders, AFormBodyThatCannotBeReadIsReportedByGetFormValue) {
    ASSERT_TRUE(server.started());
    // The exchange is made directly, since expect_reply insists on an empty standard error and
    // this case must write one line. The content type is a proper form type, so the refusal comes
    // from the transfer coding, and the handler sees it as a plain null.
    const ServerProcess::Exchange exchange = server.exchange(
        "POST /form HTTP/1.1\r\n" + ask_cookie("a") +
        "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: gzip\r\n\r\n3\r\na=1\r\n0\r\n\r\n");
    EXPECT_EQ(exchange.reply, "NULL");
    EXPECT_EQ(exchange.err,
              "[ERROR] get_form_value: Transfer-Encoding is not supported (only chunked bodies are read).\n");
}

TEST_F(RequestReaders, UrlDecodeKeepsPlusAndEveryMalformedEscape) {
    ASSERT_TRUE(server.started());
    const std::string long_text = repeated('z', 300);
    // Here '+' stays a plus, unlike in query and form values. In "%4%41" the '4' is followed by
    // '%', which is no hex digit, so "%4" stays as written and "%41" still becomes 'A', giving
    // "%4A". Hex digits count in either case: "%4a%4A" is "JJ".
    const Row rows[] = {
        {"abc", "", "[abc]"},
        {"a%20b", "", "[a b]"},
        {"a+b", "", "[a+b]"},
        {"%2B", "", "[+]"},
        {"%41%42%43", "", "[ABC]"},
        {"%4a%4A", "", "[JJ]"},
        {"%", "", "[%]"},
        {"%4", "", "[%4]"},
        {"%zz", "", "[%zz]"},
        {"%4g", "", "[%4g]"},
        {"%%41", "", "[%A]"},
        {"%4%41", "", "[%4A]"},
        {"100%", "", "[100%]"},
        {"%00", "", "[%00]"},
        {"a%00b%00", "", "[a%00b%00]"},
        {"%2500", "", "[%00]"},
        {"caf%C3%A9", "", "[caf\xC3\xA9]"},
        {"caf\xC3\xA9", "", "[caf\xC3\xA9]"},
        {"%FF%fe", "", "[\xFF\xFE]"},
        {"%2Fetc%2Fpasswd", "", "[/etc/passwd]"},
        {long_text + "%21", "", "[" + long_text + "!]"},
    };
    for (const Row &row : rows) {
        expect_reply("GET /decode HTTP/1.1\r\nX-Text: " + row.input + "\r\n\r\n", row.expected);
    }
}

// The readers called by the application itself, with no connection served.
TEST(RequestReadersOutsideARequest, GiveNullAndWriteNothing) {
    ASSERT_EQ(current_client_socket, -1);
    // The request holds a value for each reader called below, so a null result cannot be blamed on
    // a missing field.
    const std::string text = "POST /q?a=1 HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 3\r\n\r\na=1";
    const std::string err = parvel_test::capture_stderr([&] {
        // The first round runs before this test has published anything, the second after scope has
        // published the text and been destroyed at the end of the if block.
        for (int published = 0; published < 2; ++published) {
            // The bytes published, then forgotten, are no request either.
            if (published != 0) {
                const parvel_test::PublishedRequest scope(-1, text);
            }
            ASSERT_EQ(current_client_socket, -1);
            // The 7 is there to be overwritten: length reads 0 afterwards only if get_body stores
            // to it even when it has no body to give.
            size_t length = 7;
            EXPECT_EQ(get_request_method(), nullptr);
            EXPECT_EQ(get_header("Host"), nullptr);
            EXPECT_EQ(get_query_value("a"), nullptr);
            EXPECT_EQ(get_form_value("a"), nullptr);
            EXPECT_EQ(get_body(&length), nullptr);
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(get_body(nullptr), nullptr);
        }
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(url_decode(nullptr), nullptr);
    EXPECT_EQ(shown(url_decode("a%2Fb+c")), "[a/b+c]");
}

// A null name matches nothing, and the request is then left alone.
TEST(RequestReadersInARequest, ANullNameGivesNull) {
    parvel_test::SocketPair pair;
    const std::string text = "GET /q?a=1 HTTP/1.1\r\nHost: t\r\n\r\n";
    parvel_test::PublishedRequest served(pair.ours(), text);
    const std::string err = parvel_test::capture_stderr([] {
        EXPECT_EQ(get_header(nullptr), nullptr);
        EXPECT_EQ(get_query_value(nullptr), nullptr);
        EXPECT_EQ(get_form_value(nullptr), nullptr);
        EXPECT_EQ(shown(get_query_value("a")), "[1]");
    });
    // forget is called by hand, ahead of the end of the scope, so that the next line can check
    // that current_client_socket is back to -1.
    served.forget();
    EXPECT_EQ(current_client_socket, -1);
    EXPECT_EQ(err, "");
}

}  // namespace

namespace {

// Every letter folds, and nothing else: '@' and '`', '[' and '{' sit 32
// apart as the letters do, yet are different characters.
TEST(RequestFieldNames, CompareWithoutCaseForEveryLetterAndNothingElse) {
    constexpr int kUnusedSocket = 1000;
    std::string upper;
    std::string lower;
    // Builds the two alphabets side by side: 'C' - 'A' + 'a' is 'c'. Using them as one 26-letter
    // field name lets a single lookup test every letter.
    for (char c = 'A'; c <= 'Z'; ++c) {
        upper += c;
        lower += static_cast<char>(c - 'A' + 'a');
    }
    const std::string request = "GET / HTTP/1.1\r\n" + lower + ": all\r\nauthorization: secret\r\nx@[: sym\r\n\r\n";
    const parvel_test::PublishedRequest scope(kUnusedSocket, request);
    EXPECT_EQ(shown(get_header(upper.c_str())), "[all]");
    EXPECT_EQ(shown(get_header(lower.c_str())), "[all]");
    EXPECT_EQ(shown(get_header("AUTHORIZATION")), "[secret]");
    for (size_t i = 0; i < upper.size(); ++i) {
        std::string mixed = lower;
        mixed[i] = upper[i];
        SCOPED_TRACE(mixed);
        EXPECT_EQ(shown(get_header(mixed.c_str())), "[all]");
    }
    EXPECT_EQ(shown(get_header("x@[")), "[sym]");
    EXPECT_EQ(shown(get_header("X@[")), "[sym]");
    // '@' is 0x40 and '`' 0x60, '[' is 0x5B and '{' 0x7B. A fold that set bit 0x20 on any
    // character would match both of these lookups, so it has to be limited to letters.
    EXPECT_EQ(shown(get_header("x`[")), "NULL");
    EXPECT_EQ(shown(get_header("x@{")), "NULL");
}

}  // namespace
