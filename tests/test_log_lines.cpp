// Log lines that carry text from a request: control bytes, DEL and the
// backslash are written as \xHH, so one request gives at most the lines it
// always gave and no line starts anywhere but at a line of the library's
// own; printable requests keep their exact bytes. And the warning of a server
// started as root.
#include "parvel_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// Writes no log line of its own, so the row that reaches it expects an empty stderr.
void page_handler(UrlParams *) { send_response("ok"); }

// "/page" also takes the longer path "/page/\x01", whose last segment becomes a parameter: that
// row expects an access line and no 404 warning.
void register_handlers() { set_handler("/page", page_handler); }

// shown is the path as it must appear in the log, already escaped by the caller. The newline is
// part of the result, so expected lines can be joined with + and compared whole.
std::string not_found(const std::string &shown) {
    return "[WARNING] handle_client_connection: No handler or static file found for path '" + shown +
           "'. Sending 404 Not Found.\n";
}

std::string unopenable(const std::string &shown) {
    return "[ERROR] serve_static_file: File 'static/" + shown +
           "' not found or could not be opened. No such file or directory\n";
}

// Every line begins as one of the library's own lines begins.
bool every_line_is_the_librarys(const std::string &text) {
    // Each start keeps its trailing space, so a longer word that merely begins the same way does
    // not pass.
    static const std::vector<std::string> starts = {"[ERROR] ", "[WARNING] ", "[SECURITY] ", "Accessing: ",
                                                    "Parvel server listening on "};
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        bool known = false;
        // rfind with position 0 can match only at the start of the line, so this is a prefix test:
        // "x[ERROR] " does not pass.
        for (const std::string &start : starts) known = known || line.rfind(start, 0) == 0;
        if (!known) return false;
        // A last line without a newline has been checked by now. Without this break, npos + 1
        // would wrap to 0 and the scan would start over without end.
        if (end == std::string::npos) break;
        // After a final newline this equals text.size() and the loop ends, so no empty last line
        // is tested; an empty line in the middle fails. Empty text passes.
        at = end + 1;
    }
    return true;
}

TEST(LogLines, RequestTextIsEscapedAndPrintableTextKeepsItsBytes) {
    TempDir root;
    root.write("static/here.txt", "x");
    ServerProcess server(root.path(), register_handlers);
    ASSERT_TRUE(server.started());
    // Eighteen segments, a to r. The row expects a single warning, for the last one, so the list
    // goes past the parameter limit by exactly one; a changed limit needs a changed list.
    const std::string segments = "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r\x1b";
    // In request a single backslash makes a raw byte; in out and err a doubled one stands for the
    // logged text. The bytes DEL, backslash, e are thus logged as \x7F\x5Ce, with upper-case
    // digits. A C++ hex escape takes in every hex digit that follows, so the next character must
    // not be one, as the s in "m\x01ssing".
    const struct {
        const char *label;
        std::string request;
        std::string out;
        std::string err;
    } rows[] = {
        {"printable, unchanged", "GET /nowhere?q=1 HTTP/1.1\r\n\r\n", "Accessing: /nowhere\n", not_found("/nowhere")},
        {"UTF-8, unchanged", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", "Accessing: /caf\xc3\xa9\n",
         not_found("/caf\xc3\xa9")},
        {"a handler's path with a control byte", "GET /page/\x01 HTTP/1.1\r\n\r\n", "Accessing: /page/\\x01\n", ""},
        {"ESC in the path", "GET /a\x1b[31mred HTTP/1.1\r\n\r\n", "Accessing: /a\\x1B[31mred\n",
         not_found("/a\\x1B[31mred")},
        {"DEL and a backslash", "GET /d\x7f\\e HTTP/1.1\r\n\r\n", "Accessing: /d\\x7F\\x5Ce\n",
         not_found("/d\\x7F\\x5Ce")},
        {"control bytes in the query only", "GET /q?a=\x1b\x07 HTTP/1.1\r\n\r\n", "Accessing: /q\n", not_found("/q")},
        {"a bare LF in a malformed line", "GET\n[SECURITY]\r\n\r\n", "",
         "[ERROR] parse_request_url: Malformed request line: 'GET\\x0A[SECURITY]'\n"
         "[ERROR] handle_client_connection: Could not parse request path. Sending 400 Bad Request.\n"},
        {"a line of control bytes", "\x01\x02\x1f\r\n\r\n", "",
         "[ERROR] parse_request_url: Malformed request line: '\\x01\\x02\\x1F'\n"
         "[ERROR] handle_client_connection: Could not parse request path. Sending 400 Bad Request.\n"},
        {"a tab in a malformed line", "GET\t/x\r\n\r\n", "",
         "[ERROR] parse_request_url: Malformed request line: 'GET\\x09/x'\n"
         "[ERROR] handle_client_connection: Could not parse request path. Sending 400 Bad Request.\n"},
        {"a traversal", "GET /static/..\x1b[2J HTTP/1.1\r\n\r\n", "Accessing: /static/..\\x1B[2J\n",
         "[SECURITY] Attempted directory traversal: ..\\x1B[2J\n"},
        {"a static file that is not there", "GET /static/m\x01ssing HTTP/1.1\r\n\r\n",
         "Accessing: /static/m\\x01ssing\n", unopenable("m\\x01ssing") + not_found("/static/m\\x01ssing")},
        {"a path segment skipped", "GET " + segments + " HTTP/1.1\r\n\r\n",
         "Accessing: /a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r\\x1B\n",
         "[WARNING] parse_request_url: Max URL parameters reached. Skipping path segment 'r\\x1B'.\n" +
             not_found("/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r\\x1B")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        // One server answers all rows in turn, so out and err must hold only what this request
        // added.
        const ServerProcess::Exchange exchange = server.exchange(row.request);
        EXPECT_EQ(exchange.out, row.out);
        EXPECT_EQ(exchange.err, row.err);
        // Expected output is empty or ends in a newline, so joining the two streams does not merge
        // two lines.
        EXPECT_TRUE(every_line_is_the_librarys(exchange.out + exchange.err));
    }
}

// The warning is the first line of a server started as root, and only of it.
TEST(RootWarning, AServerStartedAsRootSaysSoOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "the test runs unprivileged: no server can be started as root";
    TempDir root;
    ServerProcess as_root(root.path());
    ASSERT_TRUE(as_root.started());
    // 22 is the length of "HTTP/1.1 404 Not Found".
    EXPECT_EQ(as_root.exchange("GET /x HTTP/1.1\r\n\r\n").reply.substr(0, 22), "HTTP/1.1 404 Not Found");
    // Compares all of stderr after a request was served, so a repeated warning would fail too.
    EXPECT_EQ(as_root.raw_err(), std::string(parvel_test::kRootWarning) + not_found("/x"));

    // The same server as an ordinary user says nothing of the kind.
    ServerProcess as_nobody(root.path(), [] {
        constexpr uid_t kNobody = 65534;
        // The group goes first: once the user id is no longer root, the process may not change its
        // group. Setting the real, effective and saved ids leaves no root id to return to. _exit
        // skips the exit handlers and stdio flushing inherited from the test process.
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(3);
    });
    ASSERT_TRUE(as_nobody.started());
    EXPECT_EQ(as_nobody.exchange("GET /y HTTP/1.1\r\n\r\n").err, not_found("/y"));
    EXPECT_EQ(as_nobody.raw_err(), not_found("/y"));
}

}  // namespace
