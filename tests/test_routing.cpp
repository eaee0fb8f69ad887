// Handler registration, request-line parsing, the MIME table and direct calls
// of serve_static_file.
#include "parvel_internal.h"
#include "published_request.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using parvel_test::capture_stderr;
using parvel_test::SocketPair;
using parvel_test::TempDir;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The path stays empty when the parser returns null, which keeps a refused line apart from a
// parsed empty path, as "GET ?x=1 HTTP/1.1" gives.
struct Parsed {
    std::optional<std::string> path;
    Entries entries;
    std::string err;
};

// Takes the params from the caller, so a test can fill them with known bytes first and look at
// what the parser left in them.
Parsed parse(const std::string &line, UrlParams &params) {
    Parsed parsed;
    parsed.err = capture_stderr([&] {
        char *path = parse_request_url(line.c_str(), &params);
        // The text is copied before the free below, because the returned buffer belongs to the
        // caller. A null result skips the copy, and free accepts null.
        if (path) parsed.path = path;
        std::free(path);
    });
    // A refused line leaves the count as the caller set it, so any count put in beforehand must
    // stay within the array.
    for (int i = 0; i < params.count; ++i) {
        parsed.entries.emplace_back(params.params[i].key, params.params[i].value);
    }
    return parsed;
}

Parsed parse(const std::string &line) {
    UrlParams params{};
    return parse(line, params);
}

// "k0=v0&k1=v1&..." with n pairs.
std::string query_pairs(int n) {
    std::string query;
    for (int i = 0; i < n; ++i) {
        // Only pairs after the first get the separator, so n = 2 gives "k0=v0&k1=v1" and n = 0
        // gives an empty query.
        query += (i ? "&k" : "k") + std::to_string(i) + "=v" + std::to_string(i);
    }
    return query;
}

// The entries expected for query_pairs(n) while n fits the table. Both number their pairs from 0,
// so their formats must change together.
Entries pair_entries(int n) {
    Entries entries;
    for (int i = 0; i < n; ++i) entries.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
    return entries;
}

// The first list is taken by value and appended to, so the order is query pairs first, then path
// parameters, as the parser stores them.
Entries with(Entries entries, const Entries &more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// A line that must parse, with all it should produce. Refused lines have a test of their own,
// since the loop over these cases insists on a path.
struct ParseCase {
    std::string line;
    std::string path;
    Entries entries;
    std::string err;
};

TEST(ParseRequestUrl, WorkedExamplesAndLimits) {
    const std::string long255 = "/" + std::string(254, 'a');
    const std::string key70(70, 'k');
    // Path parameters skip the first non-empty segment and number the rest from param0, so
    // "/users/42/edit" gives 42 and edit. The table holds 16 entries: 14 pairs plus q and r fill
    // it, and s is dropped with a warning. With 18 pairs the last two vanish silently, while q and
    // r are each reported. A piece without "=" is skipped, but "=v" is kept under an empty key.
    const std::vector<ParseCase> cases = {
        {"GET /users/42/edit?tab=info&x=1 HTTP/1.1", "/users/42/edit",
         {{"tab", "info"}, {"x", "1"}, {"param0", "42"}, {"param1", "edit"}}, ""},
        {"GET /?a&b=2&&d=3 HTTP/1.1", "/", {{"b", "2"}, {"d", "3"}}, ""},
        {"GET /p?k=a=b&=v&z= HTTP/1.1", "/p", {{"k", "a=b"}, {"", "v"}, {"z", ""}}, ""},
        {"POST //a///b/ HTTP/1.0", "//a///b/", {{"param0", "b"}}, ""},
        {"GET ?x=1 HTTP/1.1", "", {{"x", "1"}}, ""},
        {"GET /users/42?tab=info HTTP/1.1", "/users/42", {{"tab", "info"}, {"param0", "42"}}, ""},
        {"GET /api/users/7 HTTP/1.1", "/api/users/7", {{"param0", "users"}, {"param1", "7"}}, ""},
        {"GET /?&&& HTTP/1.1", "/", {}, ""},
        {"GET / HTTP/1.1", "/", {}, ""},
        {"GET /users HTTP/1.1", "/users", {}, ""},
        {"GET /p/q/r/s?" + query_pairs(14) + " HTTP/1.1", "/p/q/r/s",
         with(pair_entries(14), {{"param0", "q"}, {"param1", "r"}}),
         "[WARNING] parse_request_url: Max URL parameters reached. Skipping path segment 's'.\n"},
        {"GET /p/q/r?" + query_pairs(18) + " HTTP/1.1", "/p/q/r", pair_entries(16),
         "[WARNING] parse_request_url: Max URL parameters reached. Skipping path segment 'q'.\n"
         "[WARNING] parse_request_url: Max URL parameters reached. Skipping path segment 'r'.\n"},
        // White space of every kind between fields; text after the version is ignored.
        {"GET\t\t/a/b \t\v\f HTTP/1.1 trailing words", "/a/b", {{"param0", "b"}}, ""},
        // Target of exactly 255 characters is whole; a longer one is cut and its
        // next characters become the version, so no version field is needed.
        {"GET " + long255 + " HTTP/1.1", long255, {}, ""},
        {"GET " + long255 + "bcd", long255, {}, ""},
        {"GET " + long255 + "/" + std::string(40, 'z') + " HTTP/1.1", long255, {}, ""},
        // A method longer than 15 characters: the rest of it is the target and
        // the line's own target is read as the version.
        {"ABCDEFGHIJKLMNOPQRS /x/y HTTP/1.1", "PQRS", {}, ""},
        {"ABCDEFGHIJKLMNOPQRS/x/y HTTP/1.1", "PQRS/x/y", {{"param0", "x"}, {"param1", "y"}}, ""},
        // Keys are cut at 63 characters, values stay whole; bytes are untouched.
        {"GET /?" + key70 + "=value HTTP/1.1", "/", {{std::string(63, 'k'), "value"}}, ""},
        {"GET /a%20b/c+d?q=%41+\xc3\xa9 HTTP/1.1", "/a%20b/c+d", {{"q", "%41+\xc3\xa9"}, {"param0", "c+d"}}, ""},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.line);
        const Parsed parsed = parse(c.line);
        // Must stop the test here, because the next check dereferences the optional.
        ASSERT_TRUE(parsed.path.has_value());
        EXPECT_EQ(*parsed.path, c.path);
        EXPECT_EQ(parsed.entries, c.entries);
        EXPECT_EQ(parsed.err, c.err);
    }
}

// The field scanner agrees with the C library's "%15s %255s %15s" on random
// lines built from white space, short and over-long runs.
TEST(ParseRequestUrl, FieldsAgreeWithTheWidthLimitedScanConversions) {
    // The run lengths sit around the field widths: 14 and 16 around 15, 254 and 300 around 255.
    // Neighbouring pieces without white space between them join, so "GET" and the 14-character run
    // make a field of 17 that has to be split.
    const std::vector<std::string> pieces = {" ", "\t", "\r", "\v\f", "  \n", "GET", "/a?b=c",
                                             std::string(14, 'm'), std::string(16, 'M'),
                                             "/" + std::string(300, 't'), std::string(254, 'u'),
                                             "HTTP/1.1"};
    // A fixed seed gives the same lines on every run, so a failure can be repeated.
    std::mt19937 rng(20240601);
    for (int round = 0; round < 3000; ++round) {
        std::string line;
        // Zero to six pieces, so empty lines and lines with too few fields turn up as well.
        const size_t count = rng() % 7;
        for (size_t i = 0; i < count; ++i) line += pieces[rng() % pieces.size()];
        // Each buffer is one byte larger than its scan width, to hold the terminator.
        char method[16], target[256], version[16];
        const bool scanned = std::sscanf(line.c_str(), "%15s %255s %15s", method, target, version) == 3;
        SCOPED_TRACE(line);
        const Parsed parsed = parse(line);
        ASSERT_EQ(parsed.path.has_value(), scanned);
        // The target array is filled for certain only after a full scan, so it must not be read
        // otherwise.
        if (scanned) {
            const std::string whole(target);
            // The scan keeps the query in the target but the parser returns only the path. Without
            // a "?", find gives npos and substr keeps the whole text.
            EXPECT_EQ(*parsed.path, whole.substr(0, whole.find('?')));
        }
    }
}

TEST(ParseRequestUrl, CutKeyIsTerminatedInItsLastByte) {
    UrlParams params{};
    // The non-zero fill proves that the terminator is written and not left over from
    // initialisation. It also puts a huge number in the count, so the parse has to succeed and
    // reset it before the helper's loop runs.
    std::memset(&params, 'x', sizeof params);
    // 64 characters is one more than a key keeps: indexes 0 to 62 hold text and index 63 the
    // terminator.
    parse("GET /?" + std::string(64, 'k') + "=v HTTP/1.1", params);
    ASSERT_EQ(params.count, 1);
    EXPECT_EQ(params.params[0].key[62], 'k');
    EXPECT_EQ(params.params[0].key[63], '\0');
    EXPECT_STREQ(params.params[0].value, "v");
}

TEST(ParseRequestUrl, FewerThanThreeFieldsLeavesParamsUntouched) {
    // The line is shown with its tabs (and any other control byte) escaped.
    const struct {
        std::string line, shown;
    } rows[] = {{"", ""}, {"GET", "GET"}, {"GET /", "GET /"}, {" \t ", " \\x09 "},
                {"GET\t/index.html  ", "GET\\x09/index.html  "}};
    for (const auto &row : rows) {
        const std::string &line = row.line;
        SCOPED_TRACE(line);
        UrlParams params{};
        std::strcpy(params.params[0].key, "kept");
        // The marker key and this count differ from anything these lines could produce, so a
        // parser that cleared or filled the params before refusing would be noticed.
        params.count = 7;
        const Parsed parsed = parse(line, params);
        EXPECT_FALSE(parsed.path.has_value());
        EXPECT_EQ(parsed.err, "[ERROR] parse_request_url: Malformed request line: '" + row.shown + "'\n");
        EXPECT_EQ(params.count, 7);
        EXPECT_STREQ(params.params[0].key, "kept");
    }
}

TEST(ParseRequestUrl, CountIsResetByEverySuccessfulParse) {
    UrlParams params{};
    // "/only" has no second segment and no query, so the zero expected below can come only from a
    // reset. The later line gives three entries: x, then b and c as path parameters.
    params.count = 9;
    EXPECT_EQ(parse("GET /only HTTP/1.1", params).path, "/only");
    EXPECT_EQ(params.count, 0);
    parse("GET /a/b/c?x=1 HTTP/1.1", params);
    EXPECT_EQ(params.count, 3);
}

// The handler table and its count are globals shared by the whole process, so they are cleared
// both before and after each test to keep registrations from leaking into another one.
class SetHandler : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        std::memset(handlers, 0, sizeof handlers);
        handler_count = 0;
    }
};

// Two distinct functions, so that comparing pointers tells which registration a slot holds. These
// tests never call them.
void first_callback(UrlParams *) {}
void second_callback(UrlParams *) {}

TEST_F(SetHandler, StoresPathsInRegistrationOrderWithZeroPadding) {
    // Overwrites the zeroes from the set-up, so the padding checked at the end must come from
    // set_handler itself.
    std::memset(handlers, 'x', sizeof handlers);
    set_handler("/a", first_callback);
    set_handler("", second_callback);
    // A repeated path takes a new slot and leaves the first registration in place, hence the count
    // of three.
    set_handler("/a", second_callback);
    ASSERT_EQ(handler_count, 3);
    EXPECT_STREQ(handlers[0].path, "/a");
    EXPECT_EQ(handlers[0].callback, first_callback);
    EXPECT_STREQ(handlers[1].path, "");
    EXPECT_EQ(handlers[2].callback, second_callback);
    // "/a" takes two bytes, and everything behind it, terminator included, must be zero. The
    // explicit length is needed because a C string comparison would stop at the first zero.
    const std::string zeros(sizeof handlers[0].path - 2, '\0');
    EXPECT_EQ(std::string(handlers[0].path + 2, zeros.size()), zeros);
}

TEST_F(SetHandler, LongPathIsCutTo255Characters) {
    const std::string path = "/" + std::string(299, 'p');
    set_handler(path.c_str(), first_callback);
    ASSERT_EQ(handler_count, 1);
    EXPECT_EQ(std::string(handlers[0].path), path.substr(0, 255));
}

TEST_F(SetHandler, TableRefusesThe33rdRegistration) {
    // Fills the slots with "/h0" to "/h31". The refused call afterwards must change neither the
    // count nor the last slot.
    for (int i = 0; i < MAX_HANDLERS; ++i) {
        set_handler(("/h" + std::to_string(i)).c_str(), first_callback);
    }
    const std::string err = capture_stderr([] { set_handler("/one-too-many", second_callback); });
    EXPECT_EQ(err,
              "[WARNING] set_handler: Maximum number of handlers reached. Cannot register handler "
              "for '/one-too-many'.\n");
    EXPECT_EQ(handler_count, MAX_HANDLERS);
    EXPECT_STREQ(handlers[MAX_HANDLERS - 1].path, "/h31");
    EXPECT_EQ(handlers[MAX_HANDLERS - 1].callback, first_callback);
}

TEST(GetMimeType, TableAndLastDotRule) {
    // The text after the last dot must match a table entry whole and in the same case, so "css2"
    // and "cs" both miss. In "static/docs.old/readme" the last dot belongs to a directory, which
    // leaves "old/readme" and the default type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"static/index.html", "text/html"},
        {"page.htm", "text/html"},
        {"static/style.css", "text/css"},
        {"app.js", "application/javascript"},
        {"static/feed.json", "application/json"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.gif", "image/gif"},
        {"favicon.ico", "image/x-icon"},
        {"logo.svg", "image/svg+xml"},
        {"doc.pdf", "application/pdf"},
        {"notes.txt", "text/plain"},
        {".css", "text/css"},
        {"static/photo.JPG", "application/octet-stream"},
        {"index.HTML", "application/octet-stream"},
        {"image.Png", "application/octet-stream"},
        {"static/archive.tar.gz", "application/octet-stream"},
        {"static/docs.old/readme", "application/octet-stream"},
        {"static/README", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"style.css2", "application/octet-stream"},
        {"x.cs", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto &[path, type] : cases) {
        EXPECT_STREQ(get_mime_type(path.c_str()), type.c_str()) << path;
    }
}

// Direct calls with the answer going to one end of a socket pair, inside a
// temporary working directory.
class ServeStaticFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
        dir_.mkdir("static/sub");
        // serve_static_file opens "static/..." relative to the working directory, so the process
        // has to move into the temporary root. The old directory is saved first for the way back.
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        served_.publish(pair_.ours());
    }
    void TearDown() override {
        served_.forget();
        // Runs before the fixture's members are destroyed, so the process has left the temporary
        // directory by then.
        ASSERT_EQ(chdir(saved_cwd_), 0);
    }
    // Returns whether the request was answered, with the bytes that reached the peer. Each call
    // replaces last_err_, so check it before serving again.
    std::pair<bool, std::string> serve(const std::string &relative) {
        bool answered = false;
        last_err_ = capture_stderr([&] { answered = serve_static_file(relative.c_str()); });
        return {answered, pair_.drain()};
    }

    TempDir dir_;
    SocketPair pair_;
    std::string last_err_;

private:
    char saved_cwd_[PATH_MAX] = {};
    // The socket pair's connection, served with no request text.
    parvel_test::PublishedRequest served_;
};

TEST_F(ServeStaticFile, AnswersOrDeclines) {
    dir_.write("static/hello.txt", "hi");
    EXPECT_EQ(serve("hello.txt"),
              std::make_pair(true, std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                               "Content-Length: 2\r\nConnection: close\r\n\r\nhi")));
    EXPECT_EQ(last_err_, "");

    EXPECT_EQ(serve("absent.css"), std::make_pair(false, std::string()));
    EXPECT_EQ(last_err_,
              "[ERROR] serve_static_file: File 'static/absent.css' not found or could not be "
              "opened. No such file or directory\n");

    EXPECT_EQ(serve("sub"), std::make_pair(false, std::string()));
    EXPECT_EQ(last_err_,
              "[ERROR] serve_static_file: File 'static/sub' not found or could not be opened. Is a "
              "directory\n");

    // Counts as answered, unlike the two declined requests above. No hello.txt exists outside
    // static/, so the 403 shows that the refusal does not depend on finding the file.
    EXPECT_EQ(serve("../hello.txt"),
              std::make_pair(true, std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")));
    EXPECT_EQ(last_err_, "[SECURITY] Attempted directory traversal: ../hello.txt\n");
}

TEST_F(ServeStaticFile, LongRelativePathOpensTheFirst255CharactersOfTheFullPath) {
    // "static/" is 7 characters and the name 248, which makes exactly 255. The suffix added to the
    // request falls past the cut, so the shorter file is opened.
    const std::string name(248, 'n');
    dir_.write("static/" + name, "cut");
    const auto [answered, reply] = serve(name + "-never-looked-at");
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply,
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\ncut");
    EXPECT_EQ(last_err_, "");
}

TEST_F(ServeStaticFile, PeerGoneIsAFailedHeaderSend) {
    dir_.write("static/gone.txt", "bytes");
    // Closed before the call, so the very first send fails. The result is still true, because the
    // file was found and an answer was begun.
    pair_.close_peer();
    const auto [answered, reply] = serve("gone.txt");
    EXPECT_TRUE(answered);
    EXPECT_EQ(last_err_,
              "Error sending static file header: Broken pipe\n"
              "[ERROR] serve_static_file: Failed to send header for 'static/gone.txt'.\n");
}

}  // namespace
