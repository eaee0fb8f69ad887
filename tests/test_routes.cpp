// Routes by method and exact pattern, with the server in a child process on
// a loopback port: matches, 404 and 405 with its Allow field, HEAD, named
// parameters, precedence against static files and prefix handlers, the
// table's limits and refusals, and get_request_path.
#include "parvel.h"
#include "parvel_internal.h"
#include "answers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using parvel_test::kNotFoundAnswer;
using parvel_test::ServerProcess;

namespace {

// Method and target go in exactly as given, without any encoding. That allows rows with raw bytes,
// such as a 0x01 in the method or an unescaped \xc3\xa9 in the path.
std::string request(const std::string &method, const std::string &target) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Also the full reply to a HEAD request: the header with the length of body, and nothing after it.
std::string ok_header(const std::string &body) { return parvel_test::ok_header("text/plain", body.size()); }

std::string ok(const std::string &body) { return ok_header(body) + body; }

// allow is compared as written, so the order of the methods in the field is part of what a row
// checks.
std::string not_allowed(const std::string &allow) {
    return parvel_test::method_not_allowed_header(allow) + parvel_test::kMethodNotAllowedBody;
}

std::string not_allowed_to_head(const std::string &allow) { return parvel_test::method_not_allowed_header(allow); }

// The arguments are the text as it stands in the line. A row whose request holds a control byte
// therefore passes the escaped form, "P\\x01T" for the byte 0x01.
std::string not_allowed_warning(const std::string &method, const std::string &path) {
    return "[WARNING] handle_client_connection: Method '" + method + "' not allowed for path '" + path +
           "'. Sending 405 Method Not Allowed.\n";
}

std::string not_found_warning(const std::string &path) {
    return "[WARNING] handle_client_connection: No handler or static file found for path '" + path +
           "'. Sending 404 Not Found.\n";
}

void answer(const std::string &body) { send_status_response(200, "text/plain", body.data(), body.size()); }

// Answers "#N" and " key=value" for each parameter it was handed, so a reply
// names the route that won and its table.
template <int N>
void route(UrlParams *params) {
    // The number is a template argument because a handler is registered as a plain function and
    // cannot carry a value of its own. Each N gives a separate function to register.
    std::string body = "#" + std::to_string(N);
    // The parameters are listed in table order, so a reply shows not just which ones arrived but
    // also which came first. With id=9 and q=1 the reply of route 3 is "#3 id=9 q=1".
    for (int i = 0; i < params->count; ++i) {
        body += std::string(" ") + params->params[i].key + "=" + params->params[i].value;
    }
    answer(body);
}

// Answers the decoded request path.
void path_of_request(UrlParams *) {
    char *path = get_request_path();
    answer(path != nullptr ? path : "(null)");
    // The path belongs to the caller, who must release it with free. Freeing a null pointer does
    // nothing, so the "(null)" case needs no branch.
    std::free(path);
}

// A server whose static/ directory holds a stylesheet.
class Server : public parvel_test::SiteServer {
public:
    explicit Server(std::function<void()> setup) : SiteServer(std::move(setup), {{"static/app.css", "b{}"}}) {}
};

// The lines of the set-up: they come before the line a server started as
// root writes after its set-up, which the fixture takes off only in front.
std::string setup_lines(const ServerProcess &server) {
    // The unprocessed text is needed here, since these tests expect the set-up itself to write
    // lines. With the root line taken out wherever it stands, the same expectation holds whether
    // or not the tests run as root.
    std::string err = server.raw_err();
    const size_t root = err.find(parvel_test::kRootWarning);
    if (root != std::string::npos) err.erase(root, parvel_test::kRootWarning.size());
    return err;
}

// One request and all that is observable about it. reply is the complete answer, and err is empty
// where the server must stay silent.
struct Row {
    std::string method, target;
    std::string reply;
    std::string err;  // what the server wrote on standard error for it
};

// Each row on its own connection: the exact reply and lines, and the
// Accessing line of every parsed request.
void expect_rows(const ServerProcess &server, const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        SCOPED_TRACE(row.method + " " + row.target);
        // Standard output and standard error come back with the reply, so a line is tied to the
        // request that caused it. The rows run in order against one server, which matters when a
        // row changes the routes.
        const ServerProcess::Exchange result = server.exchange(request(row.method, row.target));
        EXPECT_EQ(result.reply, row.reply);
        EXPECT_EQ(result.err, row.err);
        // Without a "?" find returns npos, and substr then keeps the whole target.
        std::string path = row.target.substr(0, row.target.find('?'));
        const std::string absolute = "http://127.0.0.1";
        if (path.starts_with(absolute)) path = path.size() == absolute.size() ? "/" : path.substr(absolute.size());
        EXPECT_EQ(result.out, "Accessing: " + path + "\n");
    }
}

// The order of these calls shows up in the Allow fields, which list methods as they were
// registered. POST before GET on /p/{id} gives "POST, GET, HEAD, PATCH", and HEAD before GET on /h
// gives "HEAD, GET". Moving a line changes the expected replies.
void register_methods_and_patterns() {
    set_route("GET", "/admin", route<1>);
    set_route("POST", "/admin", route<2>);
    set_route("GET", "/book/{id}", route<3>);
    set_route("DELETE", "/book/{id}", route<4>);
    set_route("*", "/any/{x}", route<5>);
    set_route("POST", "/form", route<6>);
    set_route("GET", "/", route<7>);
    set_route("PUT", "/a/{x}/b", route<8>);
    set_route("HEAD", "/h", route<9>);
    set_route("GET", "/h", route<10>);
    set_route("POST", "/p/{id}", route<11>);
    set_route("GET", "/p/{id}", route<12>);
    set_route("PATCH", "/p/{id}", route<13>);
    set_route("GET", "/caf%C3%A9", route<14>);
    set_route("OPTIONS", "/opt", route<15>);
    set_route("DELETE", "/opt", route<16>);
}

TEST(Routes, PatternsAndMethods) {
    Server server(register_methods_and_patterns);
    ASSERT_TRUE(server->started());
    // All the routes above are valid, so the set-up must not write a line.
    EXPECT_EQ(server->err(), "");
    // Allow names HEAD right after GET, because a GET route also answers HEAD. "/admin?x=1&y"
    // yields x alone: a query piece without "=" is no parameter. The "*" route takes even an
    // invented method such as BREW, and an empty segment, as in "/book/" or "/a//b", does not
    // satisfy a named one.
    expect_rows(*server, {
        {"GET", "/admin", ok("#1"), ""},
        {"POST", "/admin", ok("#2"), ""},
        {"HEAD", "/admin", ok_header("#1"), ""},
        {"GET", "/admin?x=1&y", ok("#1 x=1"), ""},
        {"PUT", "/admin", not_allowed("GET, HEAD, POST"), not_allowed_warning("PUT", "/admin")},
        // Methods compare case-sensitively.
        {"get", "/admin", not_allowed("GET, HEAD, POST"), not_allowed_warning("get", "/admin")},
        // The whole path, segment for segment.
        {"GET", "/admin/", kNotFoundAnswer, not_found_warning("/admin/")},
        {"GET", "/admin/x", kNotFoundAnswer, not_found_warning("/admin/x")},
        {"GET", "/Admin", kNotFoundAnswer, not_found_warning("/Admin")},
        {"GET", "//admin", kNotFoundAnswer, not_found_warning("//admin")},
        {"GET", "/book/42", ok("#3 id=42"), ""},
        {"DELETE", "/book/7", ok("#4 id=7"), ""},
        {"PATCH", "/book/7", not_allowed("GET, HEAD, DELETE"), not_allowed_warning("PATCH", "/book/7")},
        {"GET", "/book/", kNotFoundAnswer, not_found_warning("/book/")},
        {"GET", "/book", kNotFoundAnswer, not_found_warning("/book")},
        {"GET", "/book/42/x", kNotFoundAnswer, not_found_warning("/book/42/x")},
        {"GET", "/any/z", ok("#5 x=z"), ""},
        {"BREW", "/any/z", ok("#5 x=z"), ""},
        {"HEAD", "/any/z", ok_header("#5 x=z"), ""},
        // HEAD on a path with POST routes only: no GET route answers it.
        {"HEAD", "/form", not_allowed_to_head("POST"), not_allowed_warning("HEAD", "/form")},
        {"GET", "/form", not_allowed("POST"), not_allowed_warning("GET", "/form")},
        {"GET", "/", ok("#7"), ""},
        {"POST", "/", not_allowed("GET, HEAD"), not_allowed_warning("POST", "/")},
        {"GET", "//", kNotFoundAnswer, not_found_warning("//")},
        {"PUT", "/a/q/b", ok("#8 x=q"), ""},
        {"PUT", "/a//b", kNotFoundAnswer, not_found_warning("/a//b")},
        // A HEAD route listed: HEAD is not added again beside GET.
        {"HEAD", "/h", ok_header("#9"), ""},
        {"GET", "/h", ok("#10"), ""},
        {"POST", "/h", not_allowed("HEAD, GET"), not_allowed_warning("POST", "/h")},
        {"PUT", "/p/1", not_allowed("POST, GET, HEAD, PATCH"), not_allowed_warning("PUT", "/p/1")},
        {"PATCH", "/p/1", ok("#13 id=1"), ""},
        {"OPTIONS", "/opt", ok("#15"), ""},
        {"GET", "/opt", not_allowed("OPTIONS, DELETE"), not_allowed_warning("GET", "/opt")},
        // A literal compares with the raw segment.
        {"GET", "/caf%C3%A9", ok("#14"), ""},
        {"GET", "/caf\xc3\xa9", kNotFoundAnswer, not_found_warning("/caf\xc3\xa9")},
        // Request text in the line is escaped, as in every line.
        {"P\x01T", "/admin", not_allowed("GET, HEAD, POST"), not_allowed_warning("P\\x01T", "/admin")},
        // An absolute-form target is routed by its path.
        {"GET", "http://127.0.0.1/book/9?q=1", ok("#3 id=9 q=1"), ""},
        {"GET", "http://127.0.0.1", ok("#7"), ""},
    });
}

void register_parameters() {
    set_route("GET", "/v/{value}", route<1>);
    set_route("GET", "/two/{a}/{b}", route<2>);
    // Sixteen names is the most a pattern may have, and it also uses up the whole parameter table.
    // Seventeen are refused in a later test.
    set_route("GET", "/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/{k}/{l}/{m}/{n}/{o}/{p}", route<3>);
    // 63 characters is the longest name allowed. It comes back in full as a key, so the field must
    // hold it uncut.
    const std::string longest_name = "/w/{" + std::string(63, 'n') + "}";
    set_route("GET", longest_name.c_str(), route<4>);
}

// Answers its route's value and the decoded request path.
void value_and_path(UrlParams *params) {
    char *path = get_request_path();
    // One reply shows both views of the request, the matched segment and the path, so they cannot
    // disagree unnoticed.
    answer(std::string(params->params[0].value) + " " + (path != nullptr ? path : "(null)"));
    std::free(path);
}

// A target longer than 255 characters is cut once, at 255: the route's
// parameter, get_request_path and the Accessing line all see the cut path.
TEST(Routes, ALongTargetIsCutAlikeForTheRouteThePathAndTheAccessLine) {
    Server server([] { set_route("GET", "/v/{value}", value_and_path); });
    ASSERT_TRUE(server->started());
    // "/v/" takes 3 of the 255 characters, which leaves 252 for the value.
    const std::string cut(252, 'v');
    const struct {
        std::string target;
        std::string path;
    } rows[] = {
        {"/v/" + std::string(290, 'v'), "/v/" + cut},
        {"/v/" + cut + "?q=1", "/v/" + cut},
        {"http://127.0.0.1/v/" + std::string(280, 'v'), "/v/" + cut},
    };
    // In the second row the path is exactly 255 long and the "?" is the first character past it.
    // In the third the origin does not count: if the cut came before its 16 characters were taken
    // off, the value would be 236 long and not 252.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.target);
        const ServerProcess::Exchange result = server->exchange(request("GET", row.target));
        EXPECT_EQ(result.reply, ok(cut + " " + row.path));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "Accessing: " + row.path + "\n");
    }
}

// Decoding comes after the path is split and matched: "/v/a%2Fb" is one segment after /v and gives
// "a/b", where a decoded slash would have made two. The values that cannot be decoded safely or at
// all, %00, %zz and %4, stay as they were sent, and "+" is not a blank.
TEST(Routes, NamedParametersAreDecodedAndComeBeforeTheQueryPairs) {
    Server server(register_parameters);
    ASSERT_TRUE(server->started());
    EXPECT_EQ(server->err(), "");
    // The longest segment a path can hold: the target is cut at 255 characters.
    const std::string longest(252, 'v');
    expect_rows(*server, {
        {"GET", "/v/a%2Fb", ok("#1 value=a/b"), ""},
        {"GET", "/v/a%20b", ok("#1 value=a b"), ""},
        {"GET", "/v/a+b", ok("#1 value=a+b"), ""},
        {"GET", "/v/a%00b", ok("#1 value=a%00b"), ""},
        {"GET", "/v/caf%C3%A9", ok("#1 value=caf\xc3\xa9"), ""},
        {"GET", "/v/caf\xc3\xa9", ok("#1 value=caf\xc3\xa9"), ""},
        {"GET", "/v/%zz%4", ok("#1 value=%zz%4"), ""},
        {"GET", "/v/" + longest, ok("#1 value=" + longest), ""},
        // The query pairs follow, raw, as parse_request_url gives them; no paramN.
        {"GET", "/two/x%21/y?q=a%20b&r=1+2&bare", ok("#2 a=x! b=y q=a%20b r=1+2"), ""},
        {"GET", "/two/x?q=1", kNotFoundAnswer, not_found_warning("/two/x")},
        // Sixteen names fill the table: the query pairs find no room.
        {"GET", "/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16?q=1",
         ok("#3 a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10 k=11 l=12 m=13 n=14 o=15 p=16"), ""},
        {"GET", "/w/x", ok("#4 " + std::string(63, 'n') + "=x"), ""},
    });
}

// Decoding into a parameter's field cuts at its width; no path is long
// enough to reach it over the wire.
TEST(Routes, DecodedValuesAreCutToTheFieldWidth) {
    // Called directly, without a server. 300 characters become 255. With 254 in front, %41 still
    // fits as the 255th character and %42 is dropped; with 255 in front, %41 is dropped too and
    // leaves no half escape behind.
    const struct {
        std::string text, value;
    } rows[] = {
        {std::string(300, 'a'), std::string(255, 'a')},
        {std::string(254, 'a') + "%41%42", std::string(254, 'a') + "A"},
        {std::string(255, 'a') + "%41", std::string(255, 'a')},
        {"%2F%00+", "/%00+"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        UrlParam param{};
        // The text is handed over by pointer and length and the field by its full size. The result
        // is then read as a C string, so the function has to end it with a NUL even when the field
        // is full.
        url_decode_into_field(row.text.data(), row.text.size(), param.value, sizeof param.value);
        EXPECT_EQ(std::string(param.value), row.value);
    }
}

// Answers "prefix" and its parameters.
void prefix(UrlParams *params) {
    // A prefix handler gets the rest of the path under numbered keys, so "/admin/other" answers
    // "prefix param0=other". The word in front tells its replies apart from those of a route.
    std::string body = "prefix";
    for (int i = 0; i < params->count; ++i) {
        body += std::string(" ") + params->params[i].key + "=" + params->params[i].value;
    }
    answer(body);
}

// Here too the order is what is tested. "/dup/{x}" comes before "/dup/fixed" and must win although
// the literal pattern fits more closely, and "*" on /w must win over the later GET.
void register_precedence() {
    set_handler("/admin", prefix);
    set_route("GET", "/admin/list", route<1>);
    set_route("GET", "/static/{file}", route<2>);
    set_route("GET", "/dup/{x}", route<3>);
    set_route("GET", "/dup/{y}", route<4>);
    set_route("GET", "/dup/fixed", route<5>);
    set_route("*", "/w", route<6>);
    set_route("GET", "/w", route<7>);
}

TEST(Routes, StaticFilesThenRoutesThenPrefixHandlersAndTheFirstRouteWins) {
    Server server(register_precedence);
    ASSERT_TRUE(server->started());
    // The file app.css exists, so it is served although "/static/{file}" matches as well. For
    // gone.css the attempt to open the file fails and writes its error line, and then the route
    // answers with 200: the line does not mean that the request failed.
    expect_rows(*server, {
        {"GET", "/admin/list", ok("#1"), ""},
        {"GET", "/admin/other", ok("prefix param0=other"), ""},
        {"GET", "/admin", ok("prefix"), ""},
        // A route's pattern that matches answers 405 before any prefix handler.
        {"POST", "/admin/list", not_allowed("GET, HEAD"), not_allowed_warning("POST", "/admin/list")},
        {"GET", "/static/app.css",
         "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 3\r\nConnection: close\r\n\r\nb{}", ""},
        {"GET", "/static/gone.css", ok("#2 file=gone.css"),
         "[ERROR] serve_static_file: File 'static/gone.css' not found or could not be opened. No such file or "
         "directory\n"},
        {"GET", "/dup/fixed", ok("#3 x=fixed"), ""},
        {"GET", "/w", ok("#6"), ""},
        {"DELETE", "/w", ok("#6"), ""},
    });
}

// Routes "/r0" to "/r63" fill the table.
void register_full_table() {
    // The temporary string is gone once the statement ends, while the route has to match much
    // later. Registration therefore cannot rely on the caller's pointer.
    for (int i = 0; i < MAX_ROUTES; ++i) set_route("GET", ("/r" + std::to_string(i)).c_str(), route<1>);
    set_route("GET", "/r64", route<2>);
}

TEST(Routes, AFullTableRefusesWithAWarning) {
    Server server(register_full_table);
    ASSERT_TRUE(server->started());
    EXPECT_EQ(setup_lines(*server),
              "[WARNING] set_route: Maximum number of routes reached. Cannot register route 'GET /r64'.\n");
    // The first and the last stored route still answer, so the refused one overwrote neither, and
    // its own path gets a 404.
    expect_rows(*server, {
        {"GET", "/r0", ok("#1"), ""},
        {"GET", "/r63", ok("#1"), ""},
        {"GET", "/r64", kNotFoundAnswer, not_found_warning("/r64")},
    });
}

// One set_route call that must be refused, with the full line it writes.
struct Refusal {
    const char *method;
    std::string pattern;
    // A std::string cannot be null, so this flag makes the test pass a null pointer in place of
    // pattern.
    bool null_pattern;
    HandlerFunc handler;
    std::string line;
};

// One character more than the longest name allowed, 63.
const std::string kName64(64, 'n');
// The slash and 255 letters make 256 characters, one past the limit.
const std::string kLongPattern = "/" + std::string(255, 'l');
const std::string kSeventeenNames = "/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/{k}/{l}/{m}/{n}/{o}/{p}/{q}";

std::vector<Refusal> refusals() {
    // Begins with the quote that closes the segment's text, so a row supplies everything up to the
    // end of the segment and appends this.
    const std::string malformed_tail = "' has a brace but is not {name} with a name of 1 to 63 characters.\n";
    // The segment quoted in a line shows how a pattern is read: "/{a/b}" is split at the slash
    // first, so the fault is reported for "{a". "ABCDEFGHIJKLMNOP" has 16 letters, one too many,
    // and "GE T" fails because a token holds no blank. The null handler, pattern and method have
    // lines of their own.
    return {
        {nullptr, "/x", false, route<1>, "[ERROR] set_route: Refused a route with a null method.\n"},
        {"GET", "", true, route<1>, "[ERROR] set_route: Refused a route with a null pattern.\n"},
        {"GET", "/x", false, nullptr, "[ERROR] set_route: Refused a route with a null handler.\n"},
        {"", "/x", false, route<1>,
         "[ERROR] set_route: Refused method '': neither \"*\" nor a token of 1 to 15 characters.\n"},
        {"GE T", "/x", false, route<1>,
         "[ERROR] set_route: Refused method 'GE T': neither \"*\" nor a token of 1 to 15 characters.\n"},
        {"ABCDEFGHIJKLMNOP", "/x", false, route<1>,
         "[ERROR] set_route: Refused method 'ABCDEFGHIJKLMNOP': neither \"*\" nor a token of 1 to 15 "
         "characters.\n"},
        {"GET", "x", false, route<1>, "[ERROR] set_route: Refused pattern 'x': it does not start with \"/\".\n"},
        {"GET", "", false, route<1>, "[ERROR] set_route: Refused pattern '': it does not start with \"/\".\n"},
        {"GET", "/{", false, route<1>, "[ERROR] set_route: Refused pattern '/{': segment '{" + malformed_tail},
        {"GET", "/{}", false, route<1>, "[ERROR] set_route: Refused pattern '/{}': segment '{}" + malformed_tail},
        {"GET", "/x/a{b}", false, route<1>,
         "[ERROR] set_route: Refused pattern '/x/a{b}': segment 'a{b}" + malformed_tail},
        {"GET", "/{a}b", false, route<1>, "[ERROR] set_route: Refused pattern '/{a}b': segment '{a}b" + malformed_tail},
        {"GET", "/}", false, route<1>, "[ERROR] set_route: Refused pattern '/}': segment '}" + malformed_tail},
        {"GET", "/{{a}}", false, route<1>,
         "[ERROR] set_route: Refused pattern '/{{a}}': segment '{{a}}" + malformed_tail},
        {"GET", "/{a/b}", false, route<1>, "[ERROR] set_route: Refused pattern '/{a/b}': segment '{a" + malformed_tail},
        {"GET", "/{" + kName64 + "}", false, route<1>,
         "[ERROR] set_route: Refused pattern '/{" + kName64 + "}': segment '{" + kName64 + "}" + malformed_tail},
        {"GET", kLongPattern, false, route<1>,
         "[ERROR] set_route: Refused pattern '" + kLongPattern + "': it is longer than 255 characters.\n"},
        {"GET", "/search?q", false, route<1>,
         "[ERROR] set_route: Refused pattern '/search?q': it holds a \"?\", and a request path ends before its "
         "query.\n"},
        {"GET", kSeventeenNames, false, route<1>,
         "[ERROR] set_route: Refused pattern '" + kSeventeenNames + "': it has more than 16 named segments.\n"},
    };
}

TEST(Routes, RefusedRegistrationsWriteALineAndStoreNothing) {
    Server server([] {
        // The list is built anew here in the set-up and once more below for the expectation, so
        // both follow the same order and the lines can be compared as one text.
        for (const Refusal &r : refusals()) {
            set_route(r.method, r.null_pattern ? nullptr : r.pattern.c_str(), r.handler);
        }
        // Within the limits: a token of symbols, a 15-character method, a 63-character name.
        set_route("**", "/x", route<1>);
        set_route("ABCDEFGHIJKLMNO", "/x", route<2>);
        set_route("GET", ("/n/{" + std::string(63, 'n') + "}").c_str(), route<3>);
    });
    ASSERT_TRUE(server->started());
    std::string lines;
    for (const Refusal &r : refusals()) lines += r.line;
    // Equality also shows that the three valid registrations at the end of the set-up wrote
    // nothing.
    EXPECT_EQ(setup_lines(*server), lines);
    // "**" is an ordinary method name and no wildcard: GET on /x gets a 405 that lists it. That
    // Allow field holds just the two valid methods, so none of the refused attempts on /x was
    // stored. The 404 rows check the same for refused patterns.
    expect_rows(*server, {
        {"**", "/x", ok("#1"), ""},
        {"ABCDEFGHIJKLMNO", "/x", ok("#2"), ""},
        {"GET", "/x", not_allowed("**, ABCDEFGHIJKLMNO"), not_allowed_warning("GET", "/x")},
        {"GET", "/n/x", ok("#3 " + std::string(63, 'n') + "=x"), ""},
        {"GET", "/x/ab", kNotFoundAnswer, not_found_warning("/x/ab")},
        {"GET", "/search", kNotFoundAnswer, not_found_warning("/search")},
        {"GET", "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", kNotFoundAnswer,
         not_found_warning("/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q")},
    });
}

TEST(GetRequestPath, IsTheDecodedPathWithoutTheQuery) {
    Server server([] {
        // The path is read under a prefix handler and a route alike. The handler on "/" is there
        // for the request whose target is the bare origin.
        set_handler("/p", path_of_request);
        set_handler("/", path_of_request);
        set_route("GET", "/r/{x}", path_of_request);
    });
    ASSERT_TRUE(server->started());
    // The query is split off before decoding, so the %3F in "/p/%2F%3F" becomes a "?" that stays
    // in the path. %00 and the unfinished %2 remain as sent.
    expect_rows(*server, {
        {"GET", "/p/plain", ok("/p/plain"), ""},
        {"GET", "/p/a%20b/caf%C3%A9", ok("/p/a b/caf\xc3\xa9"), ""},
        {"GET", "/p/x+y%00z%2", ok("/p/x+y%00z%2"), ""},
        {"GET", "/p/q?x=%41", ok("/p/q"), ""},
        {"GET", "/p/%2F%3F", ok("/p//?"), ""},
        {"GET", "/r/a%2Fb?y=1", ok("/r/a/b"), ""},
        {"GET", "http://127.0.0.1/p/abs?x=1", ok("/p/abs"), ""},
        {"GET", "http://127.0.0.1", ok("/"), ""},
    });
}

// This runs in the test process itself, where no request is being served, and so needs no server.
TEST(GetRequestPath, IsNullOutsideARequest) { EXPECT_EQ(get_request_path(), nullptr); }

void register_later(UrlParams *) {
    // Registered before the answer is sent, so a client that has read "added" can count on the
    // route being there.
    set_route("GET", "/added/{n}", route<2>);
    answer("added");
}

TEST(Routes, ARouteRegisteredByAHandlerServesTheNextRequest) {
    Server server([] { set_route("POST", "/add", register_later); });
    ASSERT_TRUE(server->started());
    // The rows depend on their order and on sharing one server: the same GET gives 404 before the
    // POST and the new route's reply after it. The last row shows that the added route takes part
    // in the 405 answer as well.
    expect_rows(*server, {
        {"GET", "/added/1", kNotFoundAnswer, not_found_warning("/added/1")},
        {"POST", "/add", ok("added"), ""},
        {"GET", "/added/1", ok("#2 n=1"), ""},
        {"POST", "/added/1", not_allowed("GET, HEAD"), not_allowed_warning("POST", "/added/1")},
    });
}

}  // namespace
