// The access log: the default "Accessing: PATH" line, unchanged, and the
// combined format's one line per request after its answer, for every kind of
// answer, with request text escaped so it cannot leave its quotes.
#include "access_log.h"
#include "parvel_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// The five bytes of this body are the 5 in the expected lines for /page.
void page(UrlParams *) { send_response("hello"); }
void see_other(UrlParams *) { send_redirect_status(303, "/"); }
void redirect(UrlParams *) { send_redirect("/there"); }
// Writes its own bytes: the library sent no answer.
void raw(UrlParams *) { send(current_client_socket, "raw", 3, MSG_NOSIGNAL); }
// The row for /two expects 201 and 4, the status and size of the first answer; the second must not
// replace them.
void two_answers(UrlParams *) {
    send_status_response(201, "text/plain", "made", 4);
    send_response("second");
}
// The name is given without static/, yet the row expects the five bytes the test writes to
// static/a.txt.
void file(UrlParams *) { serve_static_file("a.txt"); }

void register_handlers() {
    set_handler("/page", page);
    set_handler("/see-other", see_other);
    set_handler("/redirect", redirect);
    set_handler("/raw", raw);
    set_handler("/two", two_answers);
    set_handler("/file", file);
}

// A fixed zone of its own, so the line shows local time with its offset.
void combined_in_a_fixed_zone() {
    // POSIX counts offsets west of UTC as positive, so -1:30 means one and a half hours ahead:
    // 12:00 UTC is logged as 13:30 +0130. The angle brackets allow a sign and digits in the zone
    // name.
    setenv("TZ", "<+0130>-1:30", 1);
    tzset();
    parvel_set_access_log(PARVEL_ACCESS_LOG_COMBINED);
    register_handlers();
}

// Checks the shape of the address and time, not that the time is right; the seconds leave room for
// a leap second.
const std::regex kLineStart(
    "127\\.0\\.0\\.1 - - \\[[0-3][0-9]/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/20[0-9]{2}:"
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\+0130\\] ");

// What follows the time of the one line in out, or why there is none.
std::string after_the_time(const std::string &out) {
    // The first bracket followed by a blank closes the time, since request text comes later in the
    // line and can't be found first.
    const size_t time_end = out.find("] ");
    // The only newline must be the last character, so no output, a cut line and two lines are all
    // refused. The empty check comes before back(), which needs a character.
    if (time_end == std::string::npos || out.empty() || out.back() != '\n' ||
        out.find('\n') != out.size() - 1) {
        return "<not one line: " + out + ">";
    }
    const std::string start = out.substr(0, time_end + 2);
    // The text returned differs from any expected rest, so the failed comparison prints what was
    // wrong.
    if (!std::regex_match(start, kLineStart)) return "<unexpected start: " + start + ">";
    return out.substr(time_end + 2);
}

// Each field in fields must bring its own CR LF, because the last one added here is the blank line
// that ends the header.
std::string get(const std::string &target, const std::string &fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

TEST(AccessLog, CombinedLinesAfterEveryKindOfAnswer) {
    TempDir root;
    root.write("static/a.txt", "12345");
    ServerProcess server(root.path(), combined_in_a_fixed_zone);
    ASSERT_TRUE(server.started());
    // 5 + 400 + 9 makes 414 characters: the request is refused with 400, yet the log must still
    // show the whole line and the agent.
    const std::string long_line = "GET /" + std::string(400, 'l') + " HTTP/1.1";
    std::string escaped_ones;
    // Each control byte becomes four characters, so 1000 bytes are logged as 4000.
    for (int i = 0; i < 1000; ++i) escaped_ones += "\\x01";
    // rest holds the quoted request line, the status, the body bytes (a dash for none), the
    // referer and the agent.
    const struct {
        const char *label;
        std::string request, rest;
    } rows[] = {
        {"a page with referer and agent",
         get("/page", "Referer: http://127.0.0.1/shelf?q=1\r\nUser-Agent: curl/8.5.0\r\n"),
         "\"GET /page HTTP/1.1\" 200 5 \"http://127.0.0.1/shelf?q=1\" \"curl/8.5.0\"\n"},
        {"fields in any case, their blanks trimmed", get("/page", "referer: \t r \t\r\nuser-agent:  ua  \r\n"),
         "\"GET /page HTTP/1.1\" 200 5 \"r\" \"ua\"\n"},
        {"an empty field", get("/page", "Referer:\r\nUser-Agent: \r\n"), "\"GET /page HTTP/1.1\" 200 5 \"-\" \"-\"\n"},
        {"HEAD sends no body bytes", "HEAD /page HTTP/1.1\r\n\r\n", "\"HEAD /page HTTP/1.1\" 200 - \"-\" \"-\"\n"},
        {"a static file", get("/static/a.txt"), "\"GET /static/a.txt HTTP/1.1\" 200 5 \"-\" \"-\"\n"},
        {"a static file through a handler", get("/file"), "\"GET /file HTTP/1.1\" 200 5 \"-\" \"-\"\n"},
        {"the 404 page", get("/nowhere?x=1"), "\"GET /nowhere?x=1 HTTP/1.1\" 404 78 \"-\" \"-\"\n"},
        {"a traversal refused", get("/static/../x"), "\"GET /static/../x HTTP/1.1\" 403 - \"-\" \"-\"\n"},
        {"a redirect", get("/see-other"), "\"GET /see-other HTTP/1.1\" 303 - \"-\" \"-\"\n"},
        {"a 302", "POST /redirect HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "\"POST /redirect HTTP/1.0\" 302 - \"-\" \"-\"\n"},
        {"the first of two answers", get("/two"), "\"GET /two HTTP/1.1\" 201 4 \"-\" \"-\"\n"},
        {"no answer from the library", get("/raw"), "\"GET /raw HTTP/1.1\" 000 - \"-\" \"-\"\n"},
        {"an unparsable line", "GET\r\n\r\n", "\"GET\" 400 - \"-\" \"-\"\n"},
        {"no CR LF at all", "hello\n", "\"hello\\x0A\" 400 - \"-\" \"-\"\n"},
        {"a line too long", long_line + "\r\nUser-Agent: a\r\n\r\n", "\"" + long_line + "\" 400 - \"-\" \"a\"\n"},
        {"nothing sent", "", "\"-\" 400 - \"-\" \"-\"\n"},
        {"a text of escapes longer than a line's room", std::string(1000, '\x01'),
         "\"" + escaped_ones + "\" 400 - \"-\" \"-\"\n"},
        {"quotes, control bytes and backslashes",
         get("/q\"x\x01\\", "Referer: a\x1b[31m\"\r\nUser-Agent: evil\" \"x\x7f\r\n"),
         "\"GET /q\\x22x\\x01\\x5C HTTP/1.1\" 404 78 \"a\\x1B[31m\\x22\" \"evil\\x22 \\x22x\\x7F\"\n"},
        {"UTF-8 stays", get("/caf\xc3\xa9", "User-Agent: \xc3\xa9\r\n"),
         "\"GET /caf\xc3\xa9 HTTP/1.1\" 404 78 \"-\" \"\xc3\xa9\"\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        // The exchange closes its write side, so rows without a complete header, such as the empty
        // one, reach the server as an end of input.
        const ServerProcess::Exchange exchange = server.exchange(row.request);
        // The whole output is compared, so an extra "Accessing:" line would fail the row as well.
        EXPECT_EQ(after_the_time(exchange.out), row.rest);
    }
}

TEST(AccessLog, TheDefaultLineIsUnchanged) {
    TempDir root;
    ServerProcess server(root.path(), register_handlers);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.exchange(get("/page", "User-Agent: x\r\n")).out, "Accessing: /page\n");
    // The default line drops the query string, which the combined format keeps.
    EXPECT_EQ(server.exchange(get("/nowhere?x=1")).out, "Accessing: /nowhere\n");
    // A line that can't be parsed has no path to show, so nothing is written.
    EXPECT_EQ(server.exchange("GET\r\n\r\n").out, "");
}

TEST(AccessLog, AnUnknownFormatIsRefusedAndTheSettingKept) {
    const auto unknown = static_cast<AccessLogFormat>(7);
    // This runs in the test process itself, with no server child, so the setting changed here is
    // the one later tests in the process would see.
    EXPECT_EQ(parvel_test::capture_stderr([&] { parvel_set_access_log(unknown); }),
              "[ERROR] parvel_set_access_log: Refused access log format 7: not PARVEL_ACCESS_LOG_DEFAULT or "
              "PARVEL_ACCESS_LOG_COMBINED.\n");
    EXPECT_TRUE(parvel::access_log_writes_accessing_line());
    parvel_set_access_log(PARVEL_ACCESS_LOG_COMBINED);
    // Refused again with the combined format set: this shows that the current setting is kept
    // rather than reset to the default. The message is captured only to keep it out of the test
    // output.
    parvel_test::capture_stderr([&] { parvel_set_access_log(unknown); });
    EXPECT_FALSE(parvel::access_log_writes_accessing_line());
    // Puts back the default for whatever runs next in this process.
    parvel_set_access_log(PARVEL_ACCESS_LOG_DEFAULT);
    EXPECT_TRUE(parvel::access_log_writes_accessing_line());
}

}  // namespace
