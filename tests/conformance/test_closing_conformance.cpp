// The answers after which the server closes its connection, each to a
// request with another pipelined behind it, in both keep-alive modes: the
// fixed 400, 403 and 500, and the refusals of framing that could smuggle a
// request (Content-Length beside Transfer-Encoding, a blank before a field's
// colon, a zero byte in a field). Each answer is captured off the wire until
// the close, compared byte for byte, and judged by h11 and by Node's strict
// parser: one whole answer that says "Connection: close", nothing after it,
// and nothing of the request behind it served.
#include "parvel.h"
#include "answers.h"
#include "judge_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using parvel_test::JudgeRun;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

using namespace std::chrono_literals;

constexpr const char *kSystemPython = "/usr/bin/python3";
constexpr const char *kJudgeDir = JUDGE_DIR;
constexpr const char *kNodeProgram = NODE_PROGRAM;
constexpr auto kJudgeTimeout = 30s;
constexpr auto kExchangeTimeout = 10s;
constexpr int kKeptRequests = 100;
// The 20 s of idle time outlast the 10 s kExchangeTimeout, so a close seen within an exchange
// comes from the answer and not from idling.
constexpr int kKeptIdleMs = 20000;

// The bytes the judges must refuse: the 400 as it was, closing unannounced.
constexpr char kControlCase[] = "control_close_unannounced";
// Without "Connection: close" this is the defect the judges look for; a judge that accepts it
// proves nothing about the other cases.
constexpr char kControlAnswer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

// A well-formed request to a registered path, so a server that went on reading would serve it and
// leave a trace in its answer and its output.
const std::string kBehind = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// What echo_body sends when get_body gives NULL: 7 is the length of "refused".
const std::string kBodyRefused =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused";

// The body in brackets, or "refused" with 400 when get_body refuses it.
void echo_body(UrlParams *) {
    size_t length = 0;
    char *body = get_body(&length);
    if (body == nullptr) {
        send_status_response(400, "text/plain", "refused", 7);
        return;
    }
    // Built from the length, so a zero byte in the body does not cut it short; the copy lets body
    // be freed before the answer is sent.
    const std::string text = "[" + std::string(body, length) + "]";
    std::free(body);
    send_status_response(200, "text/plain", text.data(), text.size());
}

// The CR LF would start a header line of its own if the target were sent as it is; the fixed_500
// case expects a refusal instead.
void broken_redirect(UrlParams *) { send_redirect("/a\r\nX-Injected: 1"); }

// The cases ask for /saw/first, which the /saw handler answers.
void register_handlers() {
    set_handler("/saw", echo_body);
    set_handler("/broken", broken_redirect);
    set_handler("/smuggled", echo_body);
}

// all_cases fills the fields by position, so their order matters. answer and err are compared
// whole, not searched for a part.
struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string request;  // the kBehind request follows it in the same write
    std::string answer;
    std::string err;
};

// Follows the line of parse_request_url in the fixed_400 case, which expects both in this order.
const std::string kNotParsed =
    "[ERROR] handle_client_connection: Could not parse request path. Sending 400 Bad Request.\n";
const std::string kBlankLine =
    "[ERROR] serve_request: Invalid HTTP request: Blank or tab before the colon of a header field.\n";

// The two framing cases differ by which header is believed. In length_and_chunked, the chunked
// body ends after the 5 bytes "0\r\n\r\n" and leaves kBehind as a request, while a length of 40
// would also swallow 35 of its 43 bytes. In chunked_and_length, a length of 5 would end the body
// after "5\r\nhe" and leave the rest to be read as a request.
std::vector<Case> all_cases() {
    // Shared start of the POST cases, left without its blank line so that each adds its own
    // framing headers. The zero byte in the last case is joined on as a std::string, since a
    // literal converted to one would end at it.
    const std::string post = "POST /saw/first HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    return {
        {"fixed_400", "GET", "/two-fields", "GET /two-fields\r\nHost: 127.0.0.1\r\n\r\n",
         parvel_test::kBadRequestAnswer,
         "[ERROR] parse_request_url: Malformed request line: 'GET /two-fields'\n" + kNotParsed},
        {"fixed_403", "GET", "/static/a/../b", "GET /static/a/../b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         parvel_test::kForbiddenAnswer, "[SECURITY] Attempted directory traversal: a/../b\n"},
        {"fixed_500", "GET", "/broken", "GET /broken HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         parvel_test::kServerErrorAnswer,
         "[SECURITY] send_redirect: Refused a redirect target that holds a CR or LF character. Sending 500 "
         "Internal Server Error.\n"},
        {"length_and_chunked", "POST", "/saw/first",
         post + "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", kBodyRefused,
         "[ERROR] get_body: Content-Length and Transfer-Encoding are both present (the body is read neither "
         "way).\n"},
        {"chunked_and_length", "POST", "/saw/first",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n", kBodyRefused,
         "[ERROR] get_body: Content-Length and Transfer-Encoding are both present (the body is read neither "
         "way).\n"},
        {"blank_before_colon", "POST", "/saw/first", post + "Content-Length : 5\r\n\r\nhello",
         parvel_test::kBadRequestAnswer, kBlankLine},
        {"tab_before_colon", "POST", "/saw/first", post + "Content-Length\t: 5\r\n\r\nhello",
         parvel_test::kBadRequestAnswer, kBlankLine},
        {"zero_byte_in_field", "GET", "/saw/first",
         "GET /saw/first HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a" + std::string(1, '\0') + "b\r\n\r\n",
         parvel_test::kBadRequestAnswer,
         "[ERROR] serve_request: Invalid HTTP request: Zero byte in the header block.\n"},
    };
}

// Captures every case from a server in one keep-alive mode: exact bytes,
// exact lines, and no line of the request behind. Writes <prefix><name>.answer
// and the cases' index lines into index.
void capture(bool keep_alive, const std::string &prefix, const TempDir &out, std::string &index) {
    TempDir root;
    // With its ".." collapsed, the fixed_403 path names this existing file, so the 403 cannot be
    // put down to a missing one.
    root.write("static/b", "b");
    ServerProcess server(root.path(), [keep_alive] {
        register_handlers();
        // Without this call the server keeps its default mode, which is the other half of the
        // comparison.
        if (keep_alive) parvel_set_keep_alive(kKeptRequests, kKeptIdleMs);
    });
    ASSERT_TRUE(server.started());
    // Where the earlier cases' log lines end, so each case is compared with its own lines alone.
    size_t err_seen = 0;
    for (const Case &c : all_cases()) {
        SCOPED_TRACE(prefix + c.name);
        // Both requests go out as one string, so the second is already on its way when the first
        // is refused.
        const std::string answer = parvel_test::http_exchange(server.port(), c.request + kBehind, kExchangeTimeout);
        EXPECT_EQ(answer, c.answer);
        ASSERT_TRUE(server.wait_for_err(c.err));
        // Waiting for the expected text would let an extra line pass; this exact comparison does
        // not.
        EXPECT_EQ(server.err().substr(err_seen), c.err);
        err_seen = server.err().size();
        out.write(prefix + c.name + ".answer", answer);
        // One tab-separated line per answer file: name, method, target.
        index += prefix + c.name + "\t" + c.method + "\t" + c.target + "\n";
    }
    // The request behind must leave no line in the server's output, nor may the "hello" of a
    // refused body turn up there.
    EXPECT_EQ(server.out().find("/smuggled"), std::string::npos) << server.out();
    EXPECT_EQ(server.out().find("hello"), std::string::npos) << server.out();
    EXPECT_TRUE(server.alive());
}

// The prefixes keep both modes' files apart in one directory, while the control case is written
// once. An ASSERT in capture returns from capture alone, so the wrapper is needed to stop here as
// well.
void capture_both_modes(const TempDir &out) {
    std::string index;
    ASSERT_NO_FATAL_FAILURE(capture(false, "closing_", out, index));
    ASSERT_NO_FATAL_FAILURE(capture(true, "kept_", out, index));
    out.write(std::string(kControlCase) + ".answer", kControlAnswer);
    out.write("cases.txt", index + kControlCase + "\tGET\t/control\n");
}

// The control's verdict also starts with "FAIL ", so it must be matched before the general branch,
// which would report it as a failure. The "judged" line must match the count exactly, or a judge
// that stopped early would pass.
void report_verdicts(const char *judge, const JudgeRun &run, size_t case_count) {
    ASSERT_TRUE(run.finished) << judge << " did not finish within the time-out:\n" << run.output;
    const std::string control_verdict = std::string("FAIL ") + kControlCase + ": ";
    std::istringstream lines(run.output);
    std::string line;
    bool counted = false;
    bool control_refused = false;
    while (std::getline(lines, line)) {
        if (line.starts_with(control_verdict)) {
            control_refused = true;
        } else if (line.starts_with("FAIL ")) {
            ADD_FAILURE() << judge << " refuses case " << line.substr(5);
        } else if (line == "judged " + std::to_string(case_count)) {
            counted = true;
        }
    }
    EXPECT_TRUE(counted) << judge << " did not judge all " << case_count << " cases:\n" << run.output;
    EXPECT_TRUE(control_refused) << judge << " accepted the control case " << kControlCase;
    // The refused control makes 1 the expected exit status even when every real answer is
    // accepted; 0 would mean that nothing was refused.
    EXPECT_EQ(run.status, 1) << judge << " output:\n" << run.output;
}

void judge_closing_answers(const char *judge, std::vector<std::string> judge_argv) {
    TempDir answers;
    ASSERT_NO_FATAL_FAILURE(capture_both_modes(answers));
    // Placed after the capture, so the server still goes through every case under valgrind before
    // the test is skipped.
    if (std::getenv("PARVEL_UNDER_VALGRIND") != nullptr) GTEST_SKIP() << "the judges do not run under valgrind";
    judge_argv.push_back(answers.path());
    const JudgeRun run = parvel_test::run_judge(std::move(judge_argv), answers.path() + "/verdicts", kJudgeTimeout);
    // Eight cases in two modes and one control make 17, so the judge must print "judged 17".
    report_verdicts(judge, run, 2 * all_cases().size() + 1);
}

// Needs no judge, so the byte comparisons run even where neither h11 nor node is installed.
TEST(ClosingConformance, AnswersThatCloseSayItAndServeNothingBehindThem) {
    TempDir answers;
    capture_both_modes(answers);
}

TEST(ClosingConformance, H11SeesEachAnswerSayClose) {
    // Importing h11 in a separate run tells a missing package, which skips the test, from a judge
    // that fails, which must not.
    if (!parvel_test::exits_cleanly({kSystemPython, "-c", "import h11"}, kJudgeTimeout)) {
        GTEST_SKIP() << "python3-h11 is not installed for " << kSystemPython;
    }
    // -B keeps python from writing bytecode files beside the judge's sources.
    judge_closing_answers("h11", {kSystemPython, "-B", std::string(kJudgeDir) + "/judge_closing_h11.py"});
}

TEST(ClosingConformance, NodeSeesEachAnswerSayClose) {
    // The length is tested first: an empty path means that no node was configured, and access then
    // checks that the file can be executed.
    if (std::strlen(kNodeProgram) == 0 || access(kNodeProgram, X_OK) != 0) GTEST_SKIP() << "node is not installed";
    judge_closing_answers("node", {kNodeProgram, std::string(kJudgeDir) + "/judge_closing_node.mjs"});
}

}  // namespace
