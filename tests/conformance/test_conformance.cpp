// Every kind of answer the library sends, judged by HTTP parsers written
// elsewhere: h11 and Node's own client parser in its strict mode. The server
// runs in a child; each case's answer is captured off a loopback connection
// until the server closes it, written to a directory with the request's method
// and target, and replayed to both judges, which name every case they refuse.
#include "parvel.h"
#include "judge_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using parvel_test::JudgeRun;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

using namespace std::chrono_literals;

// The h11 that Debian packages serves the system's own python.
constexpr const char *kSystemPython = "/usr/bin/python3";
constexpr const char *kJudgeDir = JUDGE_DIR;
constexpr const char *kNodeProgram = NODE_PROGRAM;
// Each judge goes through every case in well under this.
constexpr auto kJudgeTimeout = 30s;
constexpr auto kExchangeTimeout = 10s;

constexpr size_t kLargePageBytes = 64 * 1024;
constexpr size_t kLargeFileBytes = 1024 * 1024;
constexpr int kManyCookies = 10;
constexpr char kStatusBody[] = "{\"ok\":true}";

// A broken answer that each judge must refuse, so one that accepts anything
// cannot pass: a HEAD answer with a body.
constexpr char kControlCase[] = "control_head_answer_with_body";
constexpr char kControlAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

struct StatusVariant {
    const char *name;
    const char *content_type;
    bool with_body;
};

constexpr StatusVariant kStatusVariants[] = {
    {"default_type", nullptr, true},
    {"no_type", "", true},
    {"json", "application/json", true},
    {"no_body", nullptr, false},
};

// The codes handlers send most, one more of each family, and the three whose
// framing differs from the rest: 204, 205 and 304.
constexpr int kStatusCodes[] = {200, 201, 202, 204, 205, 206, 300, 304, 400, 404, 410, 413, 451, 500, 503, 511};

constexpr int kRedirectCodes[] = {301, 302, 303, 307, 308};

// ---- the handlers, run in the server child ----------------------------------

std::string param(const UrlParams *params, const char *key) {
    for (int i = 0; i < params->count; ++i) {
        if (std::strcmp(params->params[i].key, key) == 0) return params->params[i].value;
    }
    return "";
}

void page(UrlParams *params) {
    const std::string kind = param(params, "param0");
    if (kind == "empty") return send_response("");
    if (kind == "large") return send_response(std::string(kLargePageBytes, 'p').c_str());
    if (kind == "one_cookie") set_cookie("theme", "dark", nullptr, "/", true, false);
    if (kind == "ten_cookies") {
        for (int i = 0; i < kManyCookies; ++i) {
            const std::string name = "c" + std::to_string(i);
            set_cookie(name.c_str(), "v", nullptr, nullptr, false, false);
        }
    }
    send_response("<p>hello</p>");
}

CookieSameSite same_site_named(const std::string &name) {
    if (name == "strict") return COOKIE_SAME_SITE_STRICT;
    if (name == "none") return COOKIE_SAME_SITE_NONE;
    return COOKIE_SAME_SITE_LAX;
}

void cookie(UrlParams *params) {
    const std::string kind = param(params, "param0");
    if (kind == "plain") {
        set_cookie("plain", "1", "Wed, 21 Oct 2037 07:28:00 GMT", "/", true, true);
    } else if (kind == "delete") {
        delete_cookie("session", "/");
    } else {
        CookieOptions options{};
        options.path = "/account";
        options.domain = "example.test";
        options.expires = "Wed, 21 Oct 2037 07:28:00 GMT";
        options.has_max_age = true;
        options.max_age = 3600;
        options.http_only = true;
        options.secure = true;
        options.same_site = same_site_named(param(params, "param1"));
        set_cookie_with_options("session", "u42", &options);
    }
    send_response("<p>cookie</p>");
}

void redirect(UrlParams *params) {
    const std::string code = param(params, "param0");
    if (code.empty()) return send_redirect("/target");
    send_redirect_status(std::atoi(code.c_str()), "/target");
}

void status(UrlParams *params) {
    const int code = std::atoi(param(params, "param0").c_str());
    const std::string variant = param(params, "param1");
    for (const StatusVariant &v : kStatusVariants) {
        if (variant != v.name) continue;
        return send_status_response(code, v.content_type, v.with_body ? kStatusBody : nullptr,
                                    v.with_body ? sizeof kStatusBody - 1 : 0);
    }
}

void echo_form(UrlParams *) {
    char *name = get_form_value("name");
    const std::string greeting = std::string("<p>Hello, ") + (name != nullptr ? name : "nobody") + "</p>";
    std::free(name);
    send_response(greeting.c_str());
}

void register_handlers() {
    set_handler("/page", page);
    set_handler("/cookie", cookie);
    set_handler("/redirect", redirect);
    set_handler("/status", status);
    set_handler("/echo", echo_form);
}

// ---- the cases ----------------------------------------------------------------

struct Case {
    std::string name;
    int status;  // of the answer's status line
    std::string method;
    std::string target;
    std::string head_of = "";  // a HEAD case: the GET case whose header it repeats
    std::string extra_headers = "";
    std::string body = "";
    std::string raw_request = "";  // sent instead of the request the fields make
};

std::string request_of(const Case &c) {
    if (!c.raw_request.empty()) return c.raw_request;
    return c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.extra_headers +
           "\r\n" + c.body;
}

std::vector<Case> all_cases() {
    const std::string form = "name=Ada&lang=C";
    std::vector<Case> cases = {
        {"page_empty", 200, "GET", "/page/empty"},
        {"page_small", 200, "GET", "/page/small"},
        {"page_64_kib", 200, "GET", "/page/large"},
        {"page_one_cookie", 200, "GET", "/page/one_cookie"},
        {"page_ten_cookies", 200, "GET", "/page/ten_cookies"},
        {"set_cookie_every_attribute", 200, "GET", "/cookie/plain"},
        {"cookie_options_same_site_lax", 200, "GET", "/cookie/options/lax"},
        {"cookie_options_same_site_strict", 200, "GET", "/cookie/options/strict"},
        {"cookie_options_same_site_none", 200, "GET", "/cookie/options/none"},
        {"delete_cookie", 200, "GET", "/cookie/delete"},
        {"redirect_302", 302, "GET", "/redirect"},
        {"head_page", 200, "HEAD", "/page/small", "page_small"},
        {"head_status_200", 200, "HEAD", "/status/200/json", "status_200_json"},
        {"head_static_file", 200, "HEAD", "/static/big.bin", "static_1_mib"},
        {"head_not_found", 404, "HEAD", "/nowhere", "fixed_404_unknown_path"},
        {"static_0_bytes", 200, "GET", "/static/empty.txt"},
        {"static_1_byte", 200, "GET", "/static/one.txt"},
        {"static_1_mib", 200, "GET", "/static/big.bin"},
        {.name = "fixed_400_malformed_line", .status = 400, .method = "GET", .target = "/two-fields",
         .raw_request = "GET /two-fields\r\nHost: 127.0.0.1\r\n\r\n"},
        {"fixed_403_traversal", 403, "GET", "/static/a/../b"},
        {"fixed_404_unknown_path", 404, "GET", "/nowhere"},
        {"refusal_500_code_999", 500, "GET", "/status/999/json"},
        {.name = "post_form", .status = 200, .method = "POST", .target = "/echo",
         .extra_headers = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n",
         .body = form},
    };
    for (int code : kRedirectCodes) {
        cases.push_back({"redirect_status_" + std::to_string(code), code, "GET", "/redirect/" + std::to_string(code)});
    }
    for (int code : kStatusCodes) {
        for (const StatusVariant &v : kStatusVariants) {
            const std::string suffix = std::to_string(code) + "/" + v.name;
            cases.push_back({"status_" + std::to_string(code) + "_" + v.name, code, "GET", "/status/" + suffix});
        }
    }
    return cases;
}

// ---- capturing and judging ------------------------------------------------------

void make_static_files(const TempDir &root) {
    root.write("static/empty.txt", "");
    root.write("static/one.txt", "1");
    std::string big(kLargeFileBytes, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    root.write("static/big.bin", big);
}

std::string header_of(const std::string &answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end + 4);
}

// Each case must be the kind of answer it is named for, so the judges see
// every kind; a HEAD answer has its GET twin's header, Content-Length kept.
void check_answer_kinds(const std::vector<Case> &cases, const std::map<std::string, std::string> &answers) {
    for (const Case &c : cases) {
        const std::string &answer = answers.at(c.name);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
            << c.name << " answered:\n" << header_of(answer);
        // Whether the HEAD answer carries a body is the judges' to say.
        if (!c.head_of.empty()) {
            EXPECT_EQ(header_of(answer), header_of(answers.at(c.head_of))) << c.name << " has another header than "
                                                                            << c.head_of;
        }
    }
}

// Writes cases.txt (name, method, target) and one <name>.answer per case,
// the control case last.
void capture_answers(const std::vector<Case> &cases, const TempDir &out) {
    TempDir root;
    make_static_files(root);
    ServerProcess server(root.path(), register_handlers);
    ASSERT_TRUE(server.started());
    std::map<std::string, std::string> answers;
    std::string index;
    for (const Case &c : cases) {
        const std::string answer = parvel_test::http_exchange(server.port(), request_of(c), kExchangeTimeout);
        out.write(c.name + ".answer", answer);
        answers[c.name] = answer;
        index += c.name + "\t" + c.method + "\t" + c.target + "\n";
    }
    out.write(std::string(kControlCase) + ".answer", kControlAnswer);
    out.write("cases.txt", index + kControlCase + "\tHEAD\t/control\n");
    EXPECT_TRUE(server.alive()) << server.err();
    check_answer_kinds(cases, answers);
}

// Turns each "FAIL <name>: <reason>" line into a failure naming the case, and
// checks that the judge went through all of them and refused the control.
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
        } else if (line == "judged " + std::to_string(case_count + 1)) {
            counted = true;
        }
    }
    EXPECT_TRUE(counted) << judge << " did not judge all " << case_count + 1 << " cases:\n" << run.output;
    EXPECT_TRUE(control_refused) << judge << " accepted the control case " << kControlCase;
    EXPECT_EQ(run.status, 1) << judge << " output:\n" << run.output;
}

bool under_valgrind() { return std::getenv("PARVEL_UNDER_VALGRIND") != nullptr; }

// Captures every case, then has judge_argv (the case directory appended) judge them.
void judge_every_answer(const char *judge, std::vector<std::string> judge_argv) {
    const std::vector<Case> cases = all_cases();
    TempDir answers;
    ASSERT_NO_FATAL_FAILURE(capture_answers(cases, answers));
    // memcheck would trace the judge's interpreter as well; the server child
    // has served every case under it by now.
    if (under_valgrind()) GTEST_SKIP() << "the judges do not run under valgrind";
    judge_argv.push_back(answers.path());
    const JudgeRun run = parvel_test::run_judge(std::move(judge_argv), answers.path() + "/verdicts", kJudgeTimeout);
    report_verdicts(judge, run, cases.size());
}

TEST(Conformance, H11AcceptsEveryAnswer) {
    if (!under_valgrind() && !parvel_test::exits_cleanly({kSystemPython, "-c", "import h11"}, kJudgeTimeout)) {
        GTEST_SKIP() << "python3-h11 is not installed for " << kSystemPython;
    }
    judge_every_answer("h11", {kSystemPython, "-B", std::string(kJudgeDir) + "/judge_h11.py"});
}

TEST(Conformance, NodeAcceptsEveryAnswer) {
    if (!under_valgrind() && (std::strlen(kNodeProgram) == 0 || access(kNodeProgram, X_OK) != 0)) {
        GTEST_SKIP() << "node is not installed";
    }
    judge_every_answer("node", {kNodeProgram, std::string(kJudgeDir) + "/judge_node.mjs"});
}

}  // namespace
