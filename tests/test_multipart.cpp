// multipart/form-data bodies: text fields through get_form_value and files
// through get_form_file, the refusals of malformed forms with their lines,
// bodies that arrive in pieces cut inside the boundary, bodies over the
// limit, and one refusal line per request however many calls meet it. Over
// loopback with the server in a child process; the record's layout in the
// test's process.
#include "http_multipart.h"
#include "http_request_record.h"
#include "parvel_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using parvel_test::ServerProcess;
using parvel_test::TempDir;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Each case in the Multipart fixture builds a raw HTTP request as a string, sends it to a server
// whose handler runs the lookups named in the request's own X-Ask field, and compares the reply
// and the new standard error with exact texts. The form and the questions about it thus travel
// together, and one handler serves all these cases. The order of the lookups matters, since a
// refusal line names the reader that met it first and the status is asked for between calls. The
// FormFileRecord cases at the end call the library's functions directly, without a server.
constexpr size_t kBodyLimit = 1048576;

// The length is passed explicitly because a reply can carry a file's zero bytes. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE that would end the
// server process.
void reply(const std::string &text) { send(current_client_socket, text.data(), text.size(), MSG_NOSIGNAL); }

// Renders a record as "{name|type|length:bytes}", for example
// "{b.txt|application/octet-stream|1:B}". The bytes are taken by length because they may hold
// zeros. The byte at data[length] must be readable and zero; otherwise the added " unterminated"
// makes the comparison with the expected reply fail.
std::string shown_file(const FormFile *file) {
    if (file == nullptr) return "NULL";
    return "{" + std::string(file->filename) + "|" + file->content_type + "|" + std::to_string(file->length) + ":" +
           std::string(file->data, file->length) + "}" + (file->data[file->length] == '\0' ? "" : " unterminated");
}

// Runs the lookups the X-Ask field lists, separated by blanks, and replies a
// line for each: "v:NAME" a text field, "f:NAME" a file, "b" the body's
// length, "s" the body status.
void show_handler(UrlParams *) {
    // The stream keeps its own copy of the text, so the header's block can be freed before the
    // lookups run. A request without X-Ask runs no lookup and gets an empty reply.
    char *ask = get_header("X-Ask");
    std::istringstream lookups(ask != nullptr ? ask : "");
    std::free(ask);
    std::string text;
    std::string lookup;
    while (lookups >> lookup) {
        // The size check keeps substr(2) away from the one-letter lookups, where it would throw.
        // "f:a;b" gives the name "a;b"; a name with a blank can't be asked for, since blanks
        // separate the lookups.
        const std::string name = lookup.size() > 2 ? lookup.substr(2) : "";
        if (lookup.starts_with("v:")) {
            // The brackets keep an empty value, "[]", apart from a missing one, "NULL".
            char *value = get_form_value(name.c_str());
            text += name + "=" + (value != nullptr ? "[" + std::string(value) + "]" : "NULL") + "\n";
            std::free(value);
        } else if (lookup.starts_with("f:")) {
            FormFile *file = get_form_file(name.c_str());
            text += name + "=" + shown_file(file) + "\n";
            // One free releases the record together with its bytes and texts, which lie in the
            // same block.
            std::free(file);
        } else if (lookup == "b") {
            // The body is reported by its length alone, so an empty body shows as "body 0" and
            // stays distinct from "body NULL".
            size_t length = 0;
            char *body = get_body(&length);
            text += body != nullptr ? "body " + std::to_string(length) + "\n" : "body NULL\n";
            std::free(body);
        } else if (lookup == "s") {
            text += "status " + std::to_string(get_body_status()) + "\n";
        }
    }
    reply(text);
}

// Builds one part, from its boundary line to the CRLF after its data. That last CRLF belongs to
// the delimiter of whatever follows, so parts can be joined directly and closed with closing().
// Each line in more_fields must bring its own CRLF, because the next CRLF written is the blank
// line that ends the header block.
std::string part(const std::string &boundary, const std::string &disposition, const std::string &data,
                 const std::string &more_fields = "") {
    return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n" + more_fields + "\r\n" +
           data + "\r\n";
}

// Must follow a part's trailing CRLF, or stand at the start of a body to make a form without
// parts.
std::string closing(const std::string &boundary) { return "--" + boundary + "--\r\n"; }

// With no framing given, Content-Length is the body's true size. A framing text replaces that
// line, which lets a case send chunks or announce a length it doesn't send; it must end in CRLF.
std::string request(const std::string &content_type, const std::string &ask, const std::string &body,
                    const std::string &framing = "") {
    return "POST /show HTTP/1.1\r\nHost: t\r\nContent-Type: " + content_type + "\r\nX-Ask: " + ask + "\r\n" +
           (framing.empty() ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : framing) + "\r\n" + body;
}

// These constants are built from one another at start-up, in the order they are written, so one
// that uses another must stay below it. The boundary itself starts with four dashes, so its lines
// in the body start with six.
const std::string kBoundary = "----FormBoundary7MA4YWxkTrZu0gW";
const std::string kType = "multipart/form-data; boundary=" + kBoundary;
// A file's bytes: zero bytes, CR LF, a bare CR, and the boundary's dashes
// and text without the CR LF that would make them a boundary line.
const std::string kBinary = std::string("\x89PNG\r\n\x1a\n\0\0\x01\xff", 12) + "\r--" + kBoundary + "\n--" +
                            kBoundary.substr(0, 10) + "\r\n-" + std::string(1, '\0');

// Two files, two text fields (one name twice), a file input left empty.
const std::string kBody = part(kBoundary, "name=\"title\"", "Dune") +
                          part(kBoundary, "name=\"notes\"", "line one\r\nline two", "Content-Type: text/plain; charset=UTF-8\r\n") +
                          part(kBoundary, "name=\"doc\"; filename=\"C:\\Users\\me\\report.txt\"", kBinary,
                               "Content-Type: image/png\r\n") +
                          part(kBoundary, "name=\"photo\"; filename=\"../../etc/passwd\"", "root:x:0:0") +
                          part(kBoundary, "name=\"empty\"; filename=\"\"", "",
                               "Content-Type: application/octet-stream\r\n") +
                          part(kBoundary, "name=\"title\"", "second title") + closing(kBoundary);
// Besides the plain lookups this asks for each kind under the other's name: "v:doc" must not
// return a file's bytes as text, and "f:title" must not make a file of a text field.
const std::string kAsk = "v:title v:notes f:doc f:photo f:empty v:empty v:doc f:title v:absent f:absent b s";
// The first of the two "title" parts wins. "photo" was sent without a Content-Type and so shows
// the default application/octet-stream, and both file names have lost their directories. The input
// left empty counts as absent for both readers, and absent names leave the status at 0.
const std::string kReply = "title=[Dune]\n"
                           "notes=[line one\r\nline two]\n"
                           "doc={report.txt|image/png|" + std::to_string(kBinary.size()) + ":" + kBinary + "}\n"
                           "photo={passwd|application/octet-stream|10:root:x:0:0}\n"
                           "empty=NULL\n"
                           "empty=NULL\n"
                           "doc=NULL\n"
                           "title=NULL\n"
                           "absent=NULL\n"
                           "absent=NULL\n"
                           "body " + std::to_string(kBody.size()) + "\n"
                           "status 0\n";

class Multipart : public ::testing::Test {
protected:
    // Declared before the server, which takes its path: members are built in this order and
    // destroyed in reverse, so the directory outlives the server.
    TempDir root;
    ServerProcess server{root.path(), [] { set_handler("/show", show_handler); }};

    // A client that writes the pieces one by one, each in a segment of its
    // own, with a pause between them, and reads the answer.
    ServerProcess::Exchange send_in_pieces(const std::vector<std::string> &pieces) const {
        // The server's standard error grows over the whole test, so its length is noted here and
        // only what was added after it is returned.
        const size_t err_before = server.err().size();
        ServerProcess::Exchange result;
        const int fd = parvel_test::connect_loopback(server.port(), 30s);
        // A failed connection gives a reply that equals none of the expected ones, so the
        // comparison in the calling test fails and shows the reason.
        if (fd < 0) return {"<connect failed>", "", ""};
        const int on = 1;
        // Without this, Nagle's algorithm could hold back a small piece until the previous one is
        // acknowledged and join it with the next, and the intended cut would be lost.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (const std::string &piece : pieces) {
            parvel_test::send_all(fd, piece);
            // The pause gives the server time to read this piece before the next one arrives;
            // pieces waiting together in the socket buffer could be taken in a single read.
            std::this_thread::sleep_for(30ms);
        }
        // The handler replies after its last lookup, so the lines its lookups wrote come before
        // the reply. Standard error is therefore read after the reply.
        result.reply = parvel_test::read_until_close(fd);
        close(fd);
        result.err = server.err().substr(err_before);
        return result;
    }
};

TEST_F(Multipart, FieldsAndFilesOfAFormAreFound) {
    ASSERT_TRUE(server.started());
    const ServerProcess::Exchange exchange = server.exchange(request(kType, kAsk, kBody));
    EXPECT_EQ(exchange.reply, kReply);
    EXPECT_EQ(exchange.err, "");
}

TEST_F(Multipart, TheVariantsASenderMayWrite) {
    ASSERT_TRUE(server.started());
    // The blank, colon, equals sign, question mark and parentheses are allowed in a boundary but
    // need quotes in the Content-Type value.
    const std::string quoted = "a b:c=d?(e)";
    struct Row {
        const char *label;
        std::string content_type, body, ask, reply;
    };
    // An empty file name with no data means that nothing was chosen, while "e.txt" with no data is
    // a file of length 0. A name that reduces to nothing, such as "up/" or "a\\..", still gives a
    // record, with an empty name. The 70-character boundary is the longest accepted; the next test
    // refuses 71. A multipart type other than form-data is no malformed form: lookups give NULL,
    // the status stays 0 and no line is written.
    const Row rows[] = {
        {"a quoted boundary with blanks and separators", "multipart/form-data; boundary=\"" + quoted + "\"",
         part(quoted, "name=\"a\"", "1") + closing(quoted), "v:a", "a=[1]\n"},
        {"the type in any case, other parameters, blanks",
         "  Multipart/Form-Data ; charset=UTF-8;  BOUNDARY = xyz ", part("xyz", "name=\"a\"", "1") + closing("xyz"),
         "v:a", "a=[1]\n"},
        {"a preamble, padding after a boundary and an epilogue", "multipart/form-data; boundary=xyz",
         "preamble\r\n--xyz \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xyz--epilogue",
         "v:a", "a=[1]\n"},
        {"fields and parameters in any case, a name without quotes", "multipart/form-data; boundary=xyz",
         "--xyz\r\ncontent-disposition: FORM-DATA; NAME=a ; X=y\r\nCONTENT-TYPE: text/csv\r\n\r\n1\r\n--xyz--",
         "v:a", "a=[1]\n"},
        {"a value as sent: no percent-decoding, no plus as a blank", "multipart/form-data; boundary=xyz",
         part("xyz", "name=\"a\"", "%41+b") + closing("xyz"), "v:a", "a=[%41+b]\n"},
        {"an empty value and an empty file that was chosen", "multipart/form-data; boundary=xyz",
         part("xyz", "name=\"a\"", "") + part("xyz", "name=\"f\"; filename=\"e.txt\"", "") + closing("xyz"),
         "v:a f:f", "a=[]\nf={e.txt|application/octet-stream|0:}\n"},
        {"a file input left empty, then one with a file", "multipart/form-data; boundary=xyz",
         part("xyz", "name=\"f\"; filename=\"\"", "") + part("xyz", "name=\"f\"; filename=\"b.txt\"", "B") +
             closing("xyz"),
         "f:f", "f={b.txt|application/octet-stream|1:B}\n"},
        {"file names: only the last segment, never . or ..", "multipart/form-data; boundary=xyz",
         part("xyz", "name=\"a\"; filename=\"dir/sub\\\\x.tar.gz\"", "A") +
             part("xyz", "name=\"b\"; filename=\"..\"", "B") + part("xyz", "name=\"c\"; filename=\"up/\"", "C") +
             part("xyz", "name=\"d\"; filename=\"a\\\\..\"", "D") + closing("xyz"),
         "f:a f:b f:c f:d",
         "a={x.tar.gz|application/octet-stream|1:A}\nb={|application/octet-stream|1:B}\n"
         "c={|application/octet-stream|1:C}\nd={|application/octet-stream|1:D}\n"},
        {"a semicolon in a quoted name", "multipart/form-data; boundary=xyz",
         part("xyz", "name=\"a;b\"; filename=\"x;y\"", "1") + closing("xyz"), "f:a;b",
         "a;b={x;y|application/octet-stream|1:1}\n"},
        {"a form without parts", "multipart/form-data; boundary=xyz", closing("xyz"), "v:a s", "a=NULL\nstatus 0\n"},
        {"a 70-character boundary", "multipart/form-data; boundary=" + std::string(70, 'b'),
         part(std::string(70, 'b'), "name=\"a\"", "1") + closing(std::string(70, 'b')), "v:a", "a=[1]\n"},
        {"no form at all", "multipart/mixed; boundary=xyz", part("xyz", "name=\"a\"", "1") + closing("xyz"),
         "v:a f:a s", "a=NULL\na=NULL\nstatus 0\n"},
    };
    // All rows go to the same server, so a row also shows that nothing of the previous request's
    // form is left over. The label names the failing row.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        const ServerProcess::Exchange exchange = server.exchange(request(row.content_type, row.ask, row.body));
        EXPECT_EQ(exchange.reply, row.reply);
        EXPECT_EQ(exchange.err, "");
    }
}

// Each refusal: the form readers give NULL with status 2 and write one line
// for the request, named after the first call; the body stays for get_body.
TEST_F(Multipart, MalformedFormsAreRefusedWithOneLineNamingTheCause) {
    ASSERT_TRUE(server.started());
    const std::string type = "multipart/form-data; boundary=xyz";
    const std::string good = part("xyz", "name=\"a\"", "1");
    const std::string disposition = "--xyz\r\nContent-Disposition: ";
    std::string parts;
    // The loop runs from 0 to 1000 inclusive and makes 1001 parts, one more than the limit.
    for (int i = 0; i <= 1000; ++i) parts += part("xyz", "name=\"p\"", "");
    struct Row {
        std::string content_type, body, cause;
    };
    // Most rows break a single rule, so that the cause is unambiguous. good.substr(7) drops
    // "--xyz" and its CRLF, letting "--xyzz" take their place: the boundary's text matches, but a
    // "z" follows where the line should end. The suffix s on the row with a zero byte keeps the
    // text whole; as a plain literal it would stop at that byte.
    const Row rows[] = {
        {"multipart/form-data", good + closing("xyz"), "Content-Type has no boundary parameter."},
        {"multipart/form-data; boundary", good + closing("xyz"), "Content-Type has no boundary parameter."},
        {"multipart/form-data; boundary=\"\"", good, "the boundary is empty."},
        {"multipart/form-data; boundary=" + std::string(71, 'b'),
         part(std::string(71, 'b'), "name=\"a\"", "1") + closing(std::string(71, 'b')),
         "the boundary is longer than 70 characters."},
        {"multipart/form-data; boundary=\"a@b\"", good, "the boundary has a character that is not allowed."},
        {"multipart/form-data; boundary=\"ab \"", good, "the boundary has a character that is not allowed."},
        {"multipart/form-data; boundary=\"xyz", good, "a quoted parameter value has no closing quote."},
        {type, "no boundary line here", "the body has no opening boundary line."},
        {type, "", "the body has no opening boundary line."},
        {type, "--xyzz\r\n" + good.substr(7) + closing("xyz"), "a boundary line does not end in CRLF."},
        {type, good, "the closing boundary line is missing."},
        {type, good.substr(0, good.size() - 2), "the closing boundary line is missing."},
        {type, good + "--xyz", "the closing boundary line is missing."},
        {type, good + "--xyz\r\nContent-Disposition: form-da", "the closing boundary line is missing."},
        {type, disposition + "form-data; name=\"a\"\r\n--xyz--\r\n",
         "a part's header block has no blank line after it."},
        {type, disposition + "form-data; name=\"a\"\r\nX-Pad: " + std::string(8200, 'p') + "\r\n\r\n1\r\n--xyz--",
         "a part's header block is longer than 8192 bytes."},
        {type, disposition + "form-data; name=\"a\"\r\n" + "X-Bare: a\rb\r\n\r\n1\r\n--xyz--",
         "a part's header line holds a control character."},
        {type, disposition + "form-data; name=\"a\0b\"\r\n\r\n1\r\n--xyz--"s,
         "a part's header line holds a control character."},
        {type, "--xyz\r\nContent-Disposition form-data; name=\"a\"\r\n\r\n1\r\n--xyz--",
         "a part's header line is not a field line (name: value)."},
        {type, "--xyz\r\nContent-Type: text/plain\r\n\r\n1\r\n--xyz--", "a part has no Content-Disposition field."},
        {type, good + "--xyz\r\n\r\n1\r\n--xyz--", "a part has no Content-Disposition field."},
        {type, disposition + "attachment; name=\"a\"\r\n\r\n1\r\n--xyz--",
         "a part's Content-Disposition is not form-data."},
        {type, disposition + "form-data; filename=\"a.txt\"\r\n\r\n1\r\n--xyz--",
         "a part's Content-Disposition has no name parameter."},
        {type, disposition + "form-data\r\n\r\n1\r\n--xyz--", "a part's Content-Disposition has no name parameter."},
        {type, disposition + "form-data; name=\"a\r\n\r\n1\r\n--xyz--",
         "a quoted parameter value has no closing quote."},
        {type, parts + closing("xyz"), "the body has more than 1000 parts."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.content_type + " " + row.cause);
        // The status is asked for after each reader because it belongs to the latest call: 2 after
        // either form reader, then 0 again once get_body has returned the same body. The row with
        // an empty body expects "body 0", not NULL.
        const ServerProcess::Exchange exchange = server.exchange(request(row.content_type, "v:a s f:a s b s", row.body));
        EXPECT_EQ(exchange.reply, "a=NULL\nstatus 2\na=NULL\nstatus 2\nbody " + std::to_string(row.body.size()) +
                                      "\nstatus 0\n");
        // get_form_file meets the same refusal but adds nothing; comparing the whole text proves
        // that there is one line and that it carries the first caller's name.
        EXPECT_EQ(exchange.err, "[ERROR] get_form_value: Refused a multipart body: " + row.cause + "\n");
    }
}

// The body is read whole before any part is looked for, so where the client's
// writes cut it makes no difference: inside the boundary, between CR and LF,
// in a header block, in a file's bytes; by length or in chunks cut there.
TEST_F(Multipart, ABodyCutAnywhereAcrossReadsGivesTheSameParts) {
    ASSERT_TRUE(server.started());
    // The delimiter is 35 bytes: CRLF, two dashes and the 31 characters of the boundary. The
    // body's opening line has no CRLF before it, so the first match is the end of the first part
    // and the last match is the closing line.
    const std::string delimiter = "\r\n--" + kBoundary;
    const size_t second = kBody.find(delimiter);
    const size_t in_file = kBody.find(kBinary);
    const size_t last = kBody.rfind(delimiter);
    // Inside the opening line; in the next boundary line between CR and LF,
    // in its dashes and in its text; in a header block; in a file's bytes;
    // inside the closing "--".
    const std::vector<size_t> cuts = {1,          2,          17,          second + 1, second + 3, second + 20,
                                      second + 40, in_file + 5, in_file + 9, last + 4,   last + delimiter.size() + 1};
    // The cuts must rise strictly, because the piece lengths below are unsigned differences. They
    // must also leave no piece empty: in the chunked run an empty piece would be written as a
    // chunk of size 0, which ends the body.
    for (size_t i = 1; i < cuts.size(); ++i) ASSERT_LT(cuts[i - 1], cuts[i]);
    ASSERT_LT(cuts.back(), kBody.size());
    // By length: the head, then the body in the pieces between the cuts.
    const std::string whole = request(kType, kAsk, kBody);
    // The first piece is the request head alone. The 11 cuts then split the body into 12 pieces,
    // for 13 writes in all.
    std::vector<std::string> pieces = {whole.substr(0, whole.size() - kBody.size())};
    size_t from = 0;
    for (size_t cut : cuts) {
        pieces.push_back(kBody.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(kBody.substr(from));
    ServerProcess::Exchange exchange = send_in_pieces(pieces);
    EXPECT_EQ(exchange.reply, kReply);
    EXPECT_EQ(exchange.err, "");
    // Chunked: one chunk per piece, each chunk's frame sent in two writes.
    std::vector<std::string> chunked = {request(kType, kAsk, "", "Transfer-Encoding: chunked\r\n")};
    // Starts at 1 because piece 0 is the head with Content-Length, which the chunked head
    // replaces.
    for (size_t i = 1; i < pieces.size(); ++i) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", pieces[i].size());
        // The first write holds the size line in hexadecimal and half the data, the second the
        // rest and the chunk's CRLF. For the one-byte first piece the half is empty, so the cut
        // falls between the size line and the data: "1" with its CRLF, then "-" with its own.
        chunked.push_back(size + pieces[i].substr(0, pieces[i].size() / 2));
        chunked.push_back(pieces[i].substr(pieces[i].size() / 2) + "\r\n");
    }
    // The chunk of size 0 and the empty line after it end the body.
    chunked.push_back("0\r\n\r\n");
    exchange = send_in_pieces(chunked);
    EXPECT_EQ(exchange.reply, kReply);
    EXPECT_EQ(exchange.err, "");
}

TEST_F(Multipart, AFileThatFillsTheLimitIsReadAndOneByteMoreIsRefused) {
    ASSERT_TRUE(server.started());
    const std::string head = "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n";
    const std::string tail = "\r\n--xyz--\r\n";
    // The limit counts the whole body, framing included. The head takes 71 bytes and the tail 11,
    // which leaves 1048494 for the file.
    std::string bytes = parvel_test::patterned(kBodyLimit - head.size() - tail.size());
    // The patterned bytes hold CR LF now and then; none may be followed by "--xyz".
    ASSERT_EQ(bytes.find("\r\n--xyz"), std::string::npos);
    const std::string type = "multipart/form-data; boundary=xyz";
    const std::string whole = head + bytes + tail;
    ASSERT_EQ(whole.size(), kBodyLimit);
    ServerProcess::Exchange exchange = server.exchange(request(type, "f:f s", whole));
    const std::string expected =
        "f={big.bin|application/octet-stream|" + std::to_string(bytes.size()) + ":" + bytes + "}\nstatus 0\n";
    // Compared as a bool so that a mismatch prints the reply's size and not two texts of a
    // megabyte each.
    EXPECT_TRUE(exchange.reply == expected) << exchange.reply.size() << " bytes of reply";
    EXPECT_EQ(exchange.err, "");

    bytes += "x";
    const std::string over = head + bytes + tail;
    // Here the file lookup comes first, so the line names get_form_file, and the later
    // get_form_value adds none. The status is 1 for a body over the limit, against 2 for a
    // malformed form.
    exchange = server.exchange(request(type, "f:f s v:f s", over));
    EXPECT_EQ(exchange.reply, "f=NULL\nstatus 1\nf=NULL\nstatus 1\n");
    EXPECT_EQ(exchange.err, "[ERROR] get_form_file: Body of 1048577 bytes exceeds the limit of 1048576 bytes.\n");
}

// However many calls meet the refusal of a request, its line is written once;
// the next request writes its own.
TEST_F(Multipart, ARefusedBodyWritesOneLinePerRequest) {
    ASSERT_TRUE(server.started());
    const std::string type = "multipart/form-data; boundary=xyz";
    const std::string three = "v:a v:b v:c s f:f b s";
    // Unlike a malformed form, a body over the limit is withheld from get_body too, which gives
    // NULL and leaves the status at 1.
    const std::string refused = "a=NULL\nb=NULL\nc=NULL\nstatus 1\nf=NULL\nbody NULL\nstatus 1\n";
    const std::string line = "[ERROR] get_form_value: Body of 2000000 bytes exceeds the limit of 1048576 bytes.\n";
    // Only the length is announced and no body byte is sent, so the refusal has to come from the
    // header alone.
    const std::string announced = "Content-Length: 2000000\r\n";
    // The second round repeats the request on the same server: its line must appear again, which
    // shows that the record of a line already written lasts for one request.
    for (int request_number = 0; request_number < 2; ++request_number) {
        const ServerProcess::Exchange exchange = server.exchange(request(type, three, "", announced));
        EXPECT_EQ(exchange.reply, refused);
        EXPECT_EQ(exchange.err, line);
    }
    // Refused on the serving loop before the handler ran: a chunk beyond the
    // limit, a client gone mid-body.
    ServerProcess::Exchange exchange =
        server.exchange(request(type, three, "100001\r\n", "Transfer-Encoding: chunked\r\n"));
    // The chunk size is hexadecimal: 100001 is 1048577, one byte over the limit. The size line
    // alone is enough for the refusal, as none of the chunk's data is sent.
    EXPECT_EQ(exchange.reply, refused);
    EXPECT_EQ(exchange.err, "[ERROR] get_form_value: Chunked body exceeds the limit of 1048576 bytes.\n");
    // Five bytes are sent of the ten announced, and this cause has a status of its own, 4.
    exchange = server.exchange(request(type, "v:a v:b v:c s", "--xyz", "Content-Length: 10\r\n"));
    EXPECT_EQ(exchange.reply, "a=NULL\nb=NULL\nc=NULL\nstatus 4\n");
    EXPECT_EQ(exchange.err, "[ERROR] get_form_value: Client closed the connection after 5 of 10 body bytes.\n");
}

}  // namespace

// The record and its texts in the one block: released with a single free
// (the sanitizer build checks it), each text terminated, no path in the name.
TEST(FormFileRecord, OneBlockWithTheBytesAndTheTexts) {
    parvel::MultipartPart part;
    part.name = "f";
    part.has_filename = true;
    part.filename = "C:\\x\\y.txt";
    part.content_type = "text/plain";
    // The explicit length 5 keeps the zero byte and what follows it; without it the string would
    // end after "a".
    const std::string bytes("a\0\r\nb", 5);
    part.data = bytes;
    FormFile *file = parvel::copy_form_file(part, "get_form_file");
    // Must be the fatal form, since the checks below read through the pointer.
    ASSERT_NE(file, nullptr);
    const char *block = reinterpret_cast<const char *>(file);
    // These checks fix the order inside the block: the record, the data, the file name, the
    // content type. The data's 5 bytes and their terminator put the name 6 bytes after the data,
    // and "y.txt" with its terminator puts the type another 6 bytes on. The comparisons with
    // EXPECT_EQ on these pointers are of addresses, not of texts.
    EXPECT_EQ(file->data, block + sizeof(FormFile));
    EXPECT_EQ(std::string(file->data, file->length), bytes);
    EXPECT_EQ(file->data[5], '\0');
    EXPECT_EQ(file->filename, file->data + 6);
    EXPECT_STREQ(file->filename, "y.txt");
    EXPECT_EQ(file->content_type, file->filename + 6);
    EXPECT_STREQ(file->content_type, "text/plain");
    std::free(file);
}

// Both slash and backslash separate segments, whatever the platform, so "a/b\\c" gives "c". A last
// segment that is exactly "." or ".." becomes empty, because it would name a directory; "..x" and
// "..." are ordinary names and stay as they are.
TEST(FormFileRecord, TheLastPathSegmentOfAFileName) {
    const struct {
        std::string_view sent, kept;
    } rows[] = {
        {"report.txt", "report.txt"}, {"C:\\x\\y.txt", "y.txt"}, {"../../etc/passwd", "passwd"},
        {"a/b\\c", "c"},              {"..", ""},                {".", ""},
        {"dir/..", ""},               {"dir/", ""},              {"..x", "..x"},
        {"", ""},                     {"/", ""},                 {"...", "..."},
    };
    for (const auto &row : rows) EXPECT_EQ(parvel::last_path_segment(row.sent), row.kept) << row.sent;
}
