// A kept-alive conversation judged by HTTP clients written elsewhere: h11
// (the system python's python3-h11) and Node's own client with an agent that
// keeps connections alive, each talking to a server child with keep-alive on.
// Every request of keep_alive_conversation.json goes on one connection; the
// judges refuse any answer that breaks their framing rules, is not the
// expected one or leaves the connection unusable, and each must also refuse
// a control server whose first answer carries a byte past its end.
#include "parvel.h"
#include "judge_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Declared here as well until the header of the library being tested
// declares them; the header's own declaration wins.
using parvel_test::JudgeRun;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

using namespace std::chrono_literals;

// The h11 that Debian packages serves the system's own python.
constexpr const char *kSystemPython = "/usr/bin/python3";
constexpr const char *kJudgeDir = JUDGE_DIR;
constexpr const char *kNodeProgram = NODE_PROGRAM;
constexpr auto kJudgeTimeout = 30s;

std::string conversation_file() { return std::string(kJudgeDir) + "/keep_alive_conversation.json"; }

// ---- the handlers, run in the server child ----------------------------------

void page(UrlParams *) { send_response("<p>page</p>"); }
void json(UrlParams *) { send_status_response(200, "application/json", "{}", 2); }
void see_other(UrlParams *) { send_redirect_status(303, "/page"); }

// The body in brackets.
void echo(UrlParams *) {
    size_t length = 0;
    char *body = get_body(&length);
    const std::string text = body != nullptr ? "[" + std::string(body, length) + "]" : "refused";
    std::free(body);
    send_status_response(200, "text/plain", text.data(), text.size());
}

void keep_alive_server() {
    parvel_set_keep_alive(PARVEL_KEEP_ALIVE_REQUESTS, PARVEL_KEEP_ALIVE_IDLE_MS);
    set_handler("/page", page);
    set_handler("/json", json);
    set_handler("/see-other", see_other);
    set_handler("/echo", echo);
}

// ---- judging ------------------------------------------------------------------

size_t requests_in_conversation() {
    const std::string text = parvel_test::read_file(conversation_file());
    size_t count = 0;
    for (size_t at = text.find("\"method\""); at != std::string::npos; at = text.find("\"method\"", at + 1)) ++count;
    return count;
}

size_t count_of(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

JudgeRun run(const std::vector<std::string> &judge_argv, const std::string &where) {
    std::vector<std::string> argv = judge_argv;
    argv.push_back(conversation_file());
    argv.push_back(where);
    TempDir scratch;
    return parvel_test::run_judge(std::move(argv), scratch.path() + "/verdict", kJudgeTimeout);
}

// The judge talks to a server child with keep-alive on, then to its control.
void judge_conversation(const char *judge, const std::vector<std::string> &judge_argv) {
    const size_t requests = requests_in_conversation();
    ASSERT_GE(requests, 2u) << "no conversation in " << conversation_file();
    const std::string summary = "judged " + std::to_string(requests) + " requests on one connection\n";

    TempDir root;
    root.write("static/note.txt", "hello");
    ServerProcess server(root.path(), keep_alive_server);
    ASSERT_TRUE(server.started());
    const JudgeRun verdict = run(judge_argv, std::to_string(server.port()));
    ASSERT_TRUE(verdict.finished) << judge << " did not finish within the time-out:\n" << verdict.output;
    EXPECT_EQ(verdict.output, summary) << judge << " refuses the conversation";
    EXPECT_EQ(verdict.status, 0);
    // Each request was served once, and only the unknown path has a line.
    EXPECT_EQ(count_of(server.out(), "Accessing: "), requests);
    EXPECT_EQ(server.err(), "[WARNING] handle_client_connection: No handler or static file found for path "
                            "'/nowhere'. Sending 404 Not Found.\n");

    const JudgeRun control = run(judge_argv, "control");
    ASSERT_TRUE(control.finished) << judge << " did not finish the control within the time-out";
    EXPECT_TRUE(control.output.starts_with("FAIL ") && control.output.ends_with(summary))
        << judge << " accepted a control answer with a byte past its end:\n" << control.output;
    EXPECT_EQ(control.status, 1);
}

bool under_valgrind() { return std::getenv("PARVEL_UNDER_VALGRIND") != nullptr; }

TEST(KeepAliveConformance, H11ReusesOneConnectionForTheWholeConversation) {
    // memcheck would trace the judge's interpreter as well; the keep-alive
    // tests run the same paths of the server under it.
    if (under_valgrind()) GTEST_SKIP() << "the judges do not run under valgrind";
    if (!parvel_test::exits_cleanly({kSystemPython, "-c", "import h11"}, kJudgeTimeout)) {
        GTEST_SKIP() << "python3-h11 is not installed for " << kSystemPython;
    }
    judge_conversation("h11", {kSystemPython, "-B", std::string(kJudgeDir) + "/judge_keep_alive_h11.py"});
}

TEST(KeepAliveConformance, NodeAgentReusesOneSocketForTheWholeConversation) {
    if (under_valgrind()) GTEST_SKIP() << "the judges do not run under valgrind";
    if (std::strlen(kNodeProgram) == 0 || access(kNodeProgram, X_OK) != 0) GTEST_SKIP() << "node is not installed";
    judge_conversation("node", {kNodeProgram, std::string(kJudgeDir) + "/judge_keep_alive_node.mjs"});
}

}  // namespace
