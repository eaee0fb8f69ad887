// Static files through the running server: exact answers, chunked bodies,
// traversal refusals, fall-through to handlers and clients that go away.
#include "parvel_internal.h"
#include "answers.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using parvel_test::ServerProcess;
using parvel_test::TempDir;
using parvel_test::kForbiddenAnswer;
using parvel_test::kNotFoundAnswer;
using parvel_test::ok_header;

namespace {

std::string unopenable(const std::string &full_path, const std::string &reason) {
    return "[ERROR] serve_static_file: File '" + full_path + "' not found or could not be opened. " +
           reason + "\n";
}

std::string not_found_warning(const std::string &path) {
    return "[WARNING] handle_client_connection: No handler or static file found for path '" + path +
           "'. Sending 404 Not Found.\n";
}

// A listening Unix socket bound at path, or -1.
int bind_unix_socket(const std::string &path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string get(const std::string &target, const std::string &method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Bytes that differ from chunk to chunk, so a lost or repeated chunk shows.
std::string patterned(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
    return data;
}

// Answers "handler:" and the path parameters it was handed.
void static_fallback(UrlParams *params) {
    std::string reply = "handler:";
    for (int i = 0; i < params->count; ++i) reply += std::string(" ") + params->params[i].value;
    send(current_client_socket, reply.data(), reply.size(), MSG_NOSIGNAL);
}

void must_not_run(UrlParams *) { send(current_client_socket, "wrong", 5, MSG_NOSIGNAL); }

class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_.mkdir("templates");
        root_.mkdir("static/sub");
        root_.write("static/style.css", "body{color:red}\n");
        root_.write("static/empty.txt", "");
        root_.write("static/feed.json", "[]");
        root_.write("static/photo.JPG", "jpg");
        root_.write("static/archive.tar.gz", "gz");
        root_.write("static/notes..txt", "secret");
        root_.write("static/a%20b.txt", "percent");
        root_.write("static/sub/page.html", "<p>");
        root_.write("secret.txt", "outside");
        root_.write("static/chunks.bin", chunks_);
        root_.write("static/whole.bin", whole_chunks_);
    }
    std::unique_ptr<ServerProcess> start(std::function<void()> setup = {}) {
        auto server = std::make_unique<ServerProcess>(root_.path(), std::move(setup));
        EXPECT_TRUE(server->started());
        return server;
    }

    TempDir root_;
    const std::string chunks_ = patterned(2 * 4096 + 1234);
    // Its last chunk is a full one, so only the read after it finds the end.
    const std::string whole_chunks_ = patterned(2 * 4096);
};

TEST_F(StaticFiles, FilesAreSentWithTypeAndExactLength) {
    auto server = start([] { set_handler("/static/style.css", must_not_run); });
    struct Case {
        std::string request, reply;
    };
    const std::string css = ok_header("text/css", 16) + "body{color:red}\n";
    const std::vector<Case> cases = {
        {get("/static/style.css"), css},
        {get("/static/style.css", "HEAD"), ok_header("text/css", 16)},
        {"POST /static/style.css HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", css},
        {get("/static/style.css?v=2"), css},
        {get("/static/empty.txt"), ok_header("text/plain", 0)},
        {get("/static/feed.json"), ok_header("application/json", 2) + "[]"},
        {get("/static/photo.JPG"), ok_header("application/octet-stream", 3) + "jpg"},
        {get("/static/archive.tar.gz"), ok_header("application/octet-stream", 2) + "gz"},
        {get("/static/a%20b.txt"), ok_header("text/plain", 7) + "percent"},
        {get("/static/sub/page.html"), ok_header("text/html", 3) + "<p>"},
        {get("/static/chunks.bin"), ok_header("application/octet-stream", chunks_.size()) + chunks_},
        {get("/static/whole.bin"), ok_header("application/octet-stream", whole_chunks_.size()) + whole_chunks_},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        const auto result = server->exchange(c.request);
        EXPECT_EQ(result.reply, c.reply);
        EXPECT_EQ(result.err, "");
        const std::string target = c.request.substr(c.request.find(' ') + 1);
        const std::string path = target.substr(0, target.find_first_of(" ?"));
        EXPECT_EQ(result.out, "Accessing: " + path + "\n");
    }
}

// A kernel text file reports size 0 yet reads give bytes: the header carries
// the reported size and the body is what the reads deliver.
TEST_F(StaticFiles, BodyIsWhatTheReadsDeliverWhateverTheReportedSize) {
    ASSERT_EQ(symlink("/proc/sys/kernel/ostype", (root_.path() + "/static/ostype").c_str()), 0);
    auto server = start();
    const auto result = server->exchange(get("/static/ostype"));
    EXPECT_EQ(result.reply, ok_header("application/octet-stream", 0) + "Linux\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(StaticFiles, DoubleDotIsRefusedWith403) {
    auto server = start([] { set_handler("/static", must_not_run); });
    for (const std::string relative : {"a/../b", "notes..txt", "../secret.txt", ".."}) {
        SCOPED_TRACE(relative);
        const auto result = server->exchange(get("/static/" + relative));
        EXPECT_EQ(result.reply, kForbiddenAnswer);
        EXPECT_EQ(result.err, "[SECURITY] Attempted directory traversal: " + relative + "\n");
    }
}

TEST_F(StaticFiles, UnopenablePathsFallThroughToTheHandlerSearch) {
    auto with_handler = start([] { set_handler("/static", static_fallback); });
    struct Case {
        std::string path, reply, err;
    };
    const std::vector<Case> cases = {
        {"/static/missing.png", "handler: missing.png",
         unopenable("static/missing.png", "No such file or directory")},
        {"/static/sub", "handler: sub", unopenable("static/sub", "Is a directory")},
        {"/static/sub/", "handler: sub", unopenable("static/sub/", "Is a directory")},
        {"/static/", "handler:", unopenable("static/", "Is a directory")},
        {"/static/style.css/x", "handler: style.css x", unopenable("static/style.css/x", "Not a directory")},
        // Only regular files are served: a device and a socket are not.
        {"/static/null", "handler: null", unopenable("static/null", "No such device or address")},
        {"/static/sock", "handler: sock", unopenable("static/sock", "No such device or address")},
    };
    ASSERT_EQ(symlink("/dev/null", (root_.path() + "/static/null").c_str()), 0);
    const int listener = bind_unix_socket(root_.path() + "/static/sock");
    ASSERT_GE(listener, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = with_handler->exchange(get(c.path));
        EXPECT_EQ(result.reply, c.reply);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "Accessing: " + c.path + "\n");
    }

    close(listener);

    auto without_handler = start();
    const auto result = without_handler->exchange(get("/static/missing.png"));
    EXPECT_EQ(result.reply, kNotFoundAnswer);
    EXPECT_EQ(result.err, unopenable("static/missing.png", "No such file or directory") +
                              not_found_warning("/static/missing.png"));
}

// Opening a FIFO for reading would wait for a writer; it opens at once, is
// not served, and the 404 page answers straight away. The client gives up
// after 5 seconds, so a server that waited fails the test instead of hanging it.
TEST_F(StaticFiles, AFifoIsAnsweredAtOnceByTheNotFoundPage) {
    ASSERT_EQ(mkfifo((root_.path() + "/static/pipe").c_str(), 0600), 0);
    auto server = start();
    const int fd = parvel_test::connect_loopback(server->port(), std::chrono::seconds(5));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(parvel_test::send_all(fd, get("/static/pipe")));
    shutdown(fd, SHUT_WR);
    const std::string reply = parvel_test::read_until_close(fd);
    close(fd);
    ASSERT_EQ(reply, kNotFoundAnswer);
    EXPECT_EQ(server->err(),
              unopenable("static/pipe", "No such device or address") + not_found_warning("/static/pipe"));
    EXPECT_EQ(server->exchange(get("/static/feed.json")).reply, ok_header("application/json", 2) + "[]");
}

// A HEAD request gets the header of the GET answer alone: the size as
// Content-Length and no body, whatever the size; a kernel text file, which
// reports the size 0, is not read either.
TEST_F(StaticFiles, HeadGetsTheHeaderAloneForFilesOfEverySize) {
    const std::vector<size_t> sizes = {0, 1, 4096, 4097, 3 * 1024 * 1024 + 7};
    for (const size_t size : sizes) root_.write("static/size" + std::to_string(size) + ".bin", patterned(size));
    ASSERT_EQ(symlink("/proc/sys/kernel/ostype", (root_.path() + "/static/ostype").c_str()), 0);
    auto server = start();
    struct Case {
        std::string path, reply;
    };
    std::vector<Case> cases;
    for (const size_t size : sizes) {
        cases.push_back({"/static/size" + std::to_string(size) + ".bin", ok_header("application/octet-stream", size)});
    }
    cases.push_back({"/static/ostype", ok_header("application/octet-stream", 0)});
    cases.push_back({"/static/style.css?v=2", ok_header("text/css", 16)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = server->exchange(get(c.path, "HEAD"));
        EXPECT_EQ(result.reply, c.reply);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "Accessing: " + c.path.substr(0, c.path.find('?')) + "\n");
    }
    // The same paths by GET still carry their bodies.
    EXPECT_EQ(server->exchange(get("/static/size1.bin")).reply, ok_header("application/octet-stream", 1) + patterned(1));
}

// A client with a tiny receive window that reads the start of a large file
// and then resets the connection while the server is still sending.
TEST_F(StaticFiles, ClientResetMidTransferIsAFailedSend) {
    root_.write("static/large.bin", patterned(4 * 1024 * 1024));
    auto server = start();

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small_window = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_window, sizeof small_window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server->port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_TRUE(parvel_test::send_all(fd, get("/static/large.bin")));
    char start_of_body[2000];
    ASSERT_GT(recv(fd, start_of_body, sizeof start_of_body, MSG_WAITALL), 0);
    const linger reset_on_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    close(fd);

    const std::string tagged = "[ERROR] serve_static_file: Failed to send content for 'static/large.bin'.\n";
    ASSERT_TRUE(server->wait_for_err(tagged, std::chrono::seconds(30)));
    const std::string err = server->err();
    const bool reset_reported = err == "Error sending static file content: Connection reset by peer\n" + tagged ||
                                err == "Error sending static file content: Broken pipe\n" + tagged;
    EXPECT_TRUE(reset_reported) << err;

    EXPECT_TRUE(server->alive());
    EXPECT_EQ(server->exchange(get("/static/feed.json")).reply, ok_header("application/json", 2) + "[]");
}

// The body goes out whole whatever its size: nothing, one byte, a page,
// exactly one socket buffer's worth and more than the socket buffers hold.
TEST_F(StaticFiles, FilesOfEverySizeArriveExact) {
    const std::vector<size_t> sizes = {0, 1, 4095, 4096, 4097, 64 * 1024, 3 * 1024 * 1024 + 7};
    for (const size_t size : sizes) root_.write("static/size" + std::to_string(size) + ".bin", patterned(size));
    auto server = start();
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = "/static/size" + std::to_string(size) + ".bin";
        const auto result = server->exchange(get(path));
        EXPECT_TRUE(result.reply == ok_header("application/octet-stream", size) + patterned(size))
            << "reply of " << result.reply.size() << " bytes";
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "Accessing: " + path + "\n");
    }
}

// The type comes from the last dot of the path, not the first.
TEST_F(StaticFiles, TheTypeComesFromTheLastDot) {
    root_.write("static/app.min.js", "js");
    root_.write("static/v1.2/style.css", "css");
    root_.write("static/v1.2/README", "readme");
    auto server = start();
    EXPECT_EQ(server->exchange(get("/static/app.min.js")).reply, ok_header("application/javascript", 2) + "js");
    EXPECT_EQ(server->exchange(get("/static/v1.2/style.css")).reply, ok_header("text/css", 3) + "css");
    EXPECT_EQ(server->exchange(get("/static/v1.2/README")).reply,
              ok_header("application/octet-stream", 6) + "readme");
}

}  // namespace
