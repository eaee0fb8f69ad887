// Template names that would leave templates/: render_template and the include
// tag refuse them with one line, before anything is opened, with the cache
// off and on; a route value, percent-decoded, reaches the same refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "parvel_internal.h"
#include "render_capture.h"
#include "test_support.h"

using parvel_test::capture_stderr;
using parvel_test::expect_renders;
using parvel_test::render_file;
using parvel_test::Rendered;
using parvel_test::RenderCase;
using parvel_test::ScopedChdir;
using parvel_test::ServerProcess;
using parvel_test::TempDir;

namespace {

// What a page outside templates/ holds: a render that shows it walked out.
constexpr const char *kOutside = "OUTSIDE {{title}}";

std::string refused_line(const std::string &shown_name) {
    return "[ERROR] render_template: Refused template name '" + shown_name +
           "'. A name must stay inside templates/ (no leading '/', no '..' segment).\n";
}

std::string include_failed(const std::string &name) {
    return "[WARNING] render_template_segment: Failed to render included template '" + name + "'.\n";
}

// A working directory whose templates/ holds a/page.html and the odd but
// harmless names, with secret.html beside templates/, not in it.
class TemplateNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("secret.html", kOutside);
        dir.write("templates/a/page.html", "page {{title}}");
        dir.write("templates/a..b.html", "dots {{title}}");
        dir.write("templates/..hidden", "hidden {{title}}");
        dir.write("templates/a/.../x.html", "three dots {{title}}");
        context_set(&ctx, "title", "T");
    }
    void TearDown() override {
        parvel_set_template_cache(false, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        free_context(&ctx);
    }

    TemplateContext ctx = new_context();
    TempDir dir;
    ScopedChdir cd{dir.path()};
};

struct RefusedName {
    std::string name;
    std::string shown;  // as the line writes it
};

// "%2e%2e%2f" as a route hands it over: url_decode turns it into "../".
std::string decoded(const char *text) {
    char *plain = url_decode(text);
    std::string out = plain != nullptr ? plain : "";
    std::free(plain);
    return out;
}

std::vector<RefusedName> refused_names() {
    return {
        {"..", ".."},
        {"../x", "../x"},
        {"../secret.html", "../secret.html"},
        {"a/..", "a/.."},
        {"a/../../b", "a/../../b"},
        {"a/../../secret.html", "a/../../secret.html"},
        {"/etc/passwd", "/etc/passwd"},
        {"/", "/"},
        {decoded("%2e%2e%2fsecret.html"), "../secret.html"},
        {decoded("..%2F..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd"), "../../../../../../etc/passwd"},
        // Line breaks cannot start a line of their own in the log.
        {"../x\n[ERROR] forged\r\n", "../x\\x0A[ERROR] forged\\x0D\\x0A"},
        {"../a\\b", "../a\\x5Cb"},
        {"../\x1b[31m", "../\\x1B[31m"},
    };
}

TEST_F(TemplateNamesTest, NamesThatLeaveTemplatesAreRefusedWithOneLine) {
    for (const bool cached : {false, true}) {
        parvel_set_template_cache(cached, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        for (const RefusedName &row : refused_names()) {
            SCOPED_TRACE(row.shown + (cached ? " (cache on)" : ""));
            const Rendered r = render_file(row.name.c_str(), &ctx);
            EXPECT_TRUE(r.null);
            EXPECT_EQ(r.err, refused_line(row.shown));
        }
    }
}

// A name cut to the 255-character path may end on "..": what would be
// opened is checked as well as what was asked for.
TEST_F(TemplateNamesTest, ANameCutToTheDirectoryAboveIsRefused) {
    const std::string name = std::string(242, 'n') + "/..x/secret.html";  // "templates/" + 245 ends on "/.."
    const Rendered r = render_file(name.c_str(), &ctx);
    EXPECT_TRUE(r.null);
    EXPECT_EQ(r.err, refused_line(name));
}

TEST_F(TemplateNamesTest, DotsWithinASegmentStillRender) {
    const struct {
        const char *name;
        const char *out;
    } rows[] = {
        {"a..b.html", "dots T"},
        {"..hidden", "hidden T"},
        {"a/.../x.html", "three dots T"},
        {"a/page.html", "page T"},
        {"./a/page.html", "page T"},
        {"a//page.html", "page T"},
    };
    for (const bool cached : {false, true}) {
        parvel_set_template_cache(cached, PARVEL_TEMPLATE_CHECK_EVERY_RENDER);
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (cached ? " (cache on)" : ""));
            const Rendered r = render_file(row.name, &ctx);
            ASSERT_FALSE(r.null);
            EXPECT_EQ(r.out, row.out);
            EXPECT_EQ(r.err, "");
        }
    }
}

// The open failure's line escapes the name too; a plain name's line is as it was.
TEST_F(TemplateNamesTest, TheOpenFailureLineEscapesTheName) {
    const struct {
        std::string name, err;
    } rows[] = {
        {"x\n[ERROR] forged",
         "Error opening template file: No such file or directory\n"
         "[ERROR] render_template: Could not open template 'templates/x\\x0A[ERROR] forged'. No such file or "
         "directory\n"},
        {"missing \u00e9.html",
         "Error opening template file: No such file or directory\n"
         "[ERROR] render_template: Could not open template 'templates/missing \u00e9.html'. No such file or "
         "directory\n"},
    };
    for (const auto &row : rows) {
        const Rendered r = render_file(row.name.c_str(), &ctx);
        EXPECT_TRUE(r.null);
        EXPECT_EQ(r.err, row.err);
    }
}

// A refused include leaves the usual failure comment, after the refusal line
// and the include warning; nothing outside templates/ is read.
TEST_F(TemplateNamesTest, IncludesRefuseTheSameNames) {
    std::vector<RenderCase> cases;
    for (const std::string name : {"..", "../secret.html", "a/../../secret.html", "/etc/passwd", "a/.."}) {
        cases.push_back({"[{{include \"" + name + "\"}}]", "[<!-- Failed to include " + name + " -->]",
                         refused_line(name) + include_failed(name)});
    }
    cases.push_back({"[{{include \"a..b.html\"}}|{{include \"a/.../x.html\"}}]", "[dots T|three dots T]", ""});
    // From a file in a subfolder the name is still read from templates/.
    dir.write("templates/a/outer.html", "<{{include \"../secret.html\"}}>");
    cases.push_back({"{{include \"a/outer.html\"}}", "<<!-- Failed to include ../secret.html -->>",
                     refused_line("../secret.html") + include_failed("../secret.html")});
    expect_renders(cases, &ctx);
}

// ---- through a route ---------------------------------------------------------

// GET /tpl/{name} renders the decoded name, as an application might.
void render_named(UrlParams *params) {
    const char *name = params->count > 0 ? params->params[0].value : "";
    TemplateContext ctx = new_context();
    context_set(&ctx, "title", "T");
    char *page = render_template(name, &ctx);
    free_context(&ctx);
    if (page == nullptr) {
        send_status_response(404, "text/plain", "no page", 7);
        return;
    }
    send_status_response(200, "text/plain", page, std::strlen(page));
    std::free(page);
}

void route_template_names() { set_route("GET", "/tpl/{name}", render_named); }

TEST(TemplateNamesFromRoutes, DecodedStepsUpAreRefusedAndLineBreaksEscaped) {
    TempDir root;
    root.write("secret.html", kOutside);
    root.write("templates/a..b.html", "dots {{title}}");
    ServerProcess server(root.path(), route_template_names);
    ASSERT_TRUE(server.started());
    const std::string refused = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
                                "Connection: close\r\n\r\nno page";
    const struct {
        std::string target, reply_start, err;
    } rows[] = {
        {"/tpl/..%2F..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd", refused, refused_line("../../../../../../etc/passwd")},
        {"/tpl/%2e%2e%2fsecret.html", refused, refused_line("../secret.html")},
        {"/tpl/%2E%2E", refused, refused_line("..")},
        {"/tpl/%2Fetc%2Fpasswd", refused, refused_line("/etc/passwd")},
        // An escaped NUL is not decoded: the name keeps its three characters.
        {"/tpl/..%2Fsecret.html%00.html", refused, refused_line("../secret.html%00.html")},
        {"/tpl/..%2Fx%0D%0A%5BERROR%5D%20forged", refused, refused_line("../x\\x0D\\x0A[ERROR] forged")},
        {"/tpl/x%0A%5BERROR%5D%20forged", refused,
         "Error opening template file: No such file or directory\n"
         "[ERROR] render_template: Could not open template 'templates/x\\x0A[ERROR] forged'. No such file or "
         "directory\n"},
        {"/tpl/a..b.html", "HTTP/1.1 200 OK\r\n", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.target);
        const ServerProcess::Exchange exchange =
            server.exchange("GET " + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(exchange.reply.starts_with(row.reply_start)) << exchange.reply;
        EXPECT_EQ(exchange.reply.find("OUTSIDE"), std::string::npos);
        EXPECT_EQ(exchange.err, row.err);
    }
}

}  // namespace
