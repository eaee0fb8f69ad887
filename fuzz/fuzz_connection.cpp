// Fuzzes a whole connection: each input is the byte stream a client sends,
// served by the real parvel_run loop. The server runs once, on a coroutine
// of this thread (no second thread touches the library); the link wraps the
// loop's wait so that, once the server has nothing left to do, it switches
// back to the fuzzer and returns with the listening socket ready, and wraps
// accept() so that it hands the server one end of a fresh socket pair
// holding the input (and "would block" after it).
#include "fuzz_common.h"
#include "parvel.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <ucontext.h>

#include <cerrno>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARVEL_FUZZ_ASAN 1
#include <sanitizer/common_interface_defs.h>
#endif
#endif

namespace {

constexpr size_t kServerStackBytes = size_t{64} << 20;  // nested includes under ASan need room
constexpr size_t kMaxRequestBytes = 2 * REQUEST_BUFFER_SIZE;  // past the single 4095-byte read
constexpr size_t kMaxRequestLine = 319;
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 78\r\n"
    "Connection: close\r\n\r\n<h1>404 Not Found</h1><p>The requested URL was not located on this server.</p>";
// A HEAD request gets the page's 105-byte header alone.
constexpr std::string_view kNotFoundHeader = kNotFound.substr(0, 105);

constexpr const char *kTemplates[] = {"page.html", "head.html",  "cells",          "loop.html",
                                      "self.html", "empty.html", "partials/name.html", "missing.html"};

// ---- the server coroutine ---------------------------------------------------

ucontext_t fuzzer_context;
ucontext_t server_context;
void *server_stack = nullptr;
const void *fuzzer_stack_bottom = nullptr;
size_t fuzzer_stack_size = 0;
int next_client = -1;
// What the server registered its listening socket with: the first one it adds.
epoll_data_t listener_data{};
bool listener_known = false;

void switch_to_server() {
#ifdef PARVEL_FUZZ_ASAN
    void *fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, server_stack, kServerStackBytes);
#endif
    swapcontext(&fuzzer_context, &server_context);
#ifdef PARVEL_FUZZ_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

void switch_to_fuzzer() {
#ifdef PARVEL_FUZZ_ASAN
    void *fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, fuzzer_stack_bottom, fuzzer_stack_size);
#endif
    swapcontext(&server_context, &fuzzer_context);
#ifdef PARVEL_FUZZ_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, &fuzzer_stack_bottom, &fuzzer_stack_size);
#endif
}

// ---- handlers: every answer kind, cookies both ways, templates ---------------

struct ParamContext {
    TemplateContext ctx = new_context();
    std::vector<const char *> values;
    std::vector<std::vector<const char *>> rows;
    std::vector<const char *const *> row_pointers;
    std::vector<int> row_counts;

    explicit ParamContext(const UrlParams *p) {
        context_set(&ctx, "title", "T&<\"'>");
        for (int i = 0; i < p->count; ++i) {
            context_set(&ctx, p->params[i].key, p->params[i].value);
            values.push_back(p->params[i].value);
            rows.push_back({p->params[i].key, p->params[i].value});
        }
        for (const auto &row : rows) {
            row_pointers.push_back(row.data());
            row_counts.push_back(static_cast<int>(row.size()));
        }
        static const char *const kNone[1] = {nullptr};
        static const char *const *const kNoRows[1] = {nullptr};
        static const int kNoCounts[1] = {0};
        context_set_string_array(&ctx, "items", values.empty() ? kNone : values.data(), p->count);
        context_set_array_of_arrays(&ctx, "rows", row_pointers.empty() ? kNoRows : row_pointers.data(), p->count,
                                    row_counts.empty() ? kNoCounts : row_counts.data());
    }
    ~ParamContext() { free_context(&ctx); }
};

void page_handler(UrlParams *p) {
    size_t choice = 0;
    for (int i = 0; i < p->count; ++i)
        if (std::strcmp(p->params[i].key, "param0") == 0) choice = std::strtoul(p->params[i].value, nullptr, 10);
    ParamContext params(p);
    char *page = render_template(kTemplates[choice % std::size(kTemplates)], &params.ctx);
    send_response(page ? page : "render failed");
    std::free(page);
}

void cookie_handler(UrlParams *p) {
    char *wanted = get_cookie(p->count > 0 ? p->params[0].value : "session");
    set_cookie("seen", wanted ? wanted : "none", p->count > 1 ? p->params[1].value : nullptr, "/", true,
               p->count > 2);
    for (int i = 0; i < p->count; ++i) set_cookie(p->params[i].key, p->params[i].value, nullptr, nullptr, false, false);
    send_response(wanted ? wanted : "no cookie");
    std::free(wanted);
}

void redirect_handler(UrlParams *p) {
    char *to = get_cookie("to");  // a cookie value may hold a bare line feed
    send_redirect(to ? to : (p->count > 0 ? p->params[0].value : "/"));
    std::free(to);
}

void echo_handler(UrlParams *) {
    send_response(current_request_buffer);
    send_response("again");
}

void silent_handler(UrlParams *) { set_cookie("lost", "1", nullptr, nullptr, false, false); }

void static_fallback_handler(UrlParams *) { send_response("fallback"); }

// The whole byte stream of the connection being served, for the body check.
std::string_view current_stream;

// Reads the body twice and a form value. A body that is given must be the
// bytes after the header block, as many as it is long, wherever the server's
// first read ended; the second call must give the same again.
void body_handler(UrlParams *p) {
    size_t length = 0;
    size_t again_length = 0;
    char *body = get_body(&length);
    char *again = get_body(&again_length);
    parvel_fuzz::check((body == nullptr) == (again == nullptr), "the second get_body answered differently",
                       current_stream);
    char *coding = get_header("Transfer-Encoding");
    const bool chunked = coding != nullptr;
    std::free(coding);
    if (body != nullptr && chunked) {
        // Decoded data is never longer than its framing.
        const size_t start = current_stream.find("\r\n\r\n");
        parvel_fuzz::check(start != std::string_view::npos && current_stream.size() - (start + 4) >= length,
                           "get_body decoded more bytes than were sent", current_stream);
        parvel_fuzz::check(again_length == length && std::memcmp(body, again, length) == 0 && body != again,
                           "the second get_body gave other bytes", current_stream);
    } else if (body != nullptr) {
        const size_t start = current_stream.find("\r\n\r\n");
        parvel_fuzz::check(start != std::string_view::npos && current_stream.size() - (start + 4) >= length,
                           "get_body gave more bytes than were sent", current_stream);
        parvel_fuzz::check(std::string_view(body, length) == current_stream.substr(start + 4, length) &&
                               body[length] == '\0',
                           "get_body's bytes are not the body that was sent", current_stream);
        parvel_fuzz::check(again_length == length && std::memcmp(body, again, length) == 0 && body != again,
                           "the second get_body gave other bytes", current_stream);
    }
    char *value = get_form_value(p->count > 0 ? p->params[0].key : "a");
    const std::string reply = (body != nullptr ? std::to_string(length) : "refused") + "|" + (value ? value : "-");
    send_response(reply.c_str());
    std::free(body);
    std::free(again);
    std::free(value);
}

void server_main() {
#ifdef PARVEL_FUZZ_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &fuzzer_stack_bottom, &fuzzer_stack_size);
#endif
    set_handler("/page", page_handler);
    set_handler("/cookie", cookie_handler);
    set_handler("/go", redirect_handler);
    set_handler("/echo", echo_handler);
    set_handler("/silent", silent_handler);
    set_handler("/body", body_handler);
    set_handler("/static", static_fallback_handler);
    set_handler("/", static_fallback_handler);
    parvel_run("127.0.0.1", 0);  // port 0: any free port; accept never really waits on it
    parvel_fuzz::fail("parvel_run returned: the listening socket could not be set up");
}

void start_server() {
    void *stack = mmap(nullptr, kServerStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) parvel_fuzz::fail("mmap of the server stack");
    server_stack = stack;
    getcontext(&server_context);
    server_context.uc_stack.ss_sp = server_stack;
    server_context.uc_stack.ss_size = kServerStackBytes;
    server_context.uc_link = nullptr;
    makecontext(&server_context, server_main, 0);
    switch_to_server();  // runs set-up up to the first wait
}

// ---- expectations -----------------------------------------------------------

bool handler_matches(std::string_view path) {
    for (int i = 0; i < handler_count; ++i) {
        std::string_view registered = handlers[i].path;
        if (!registered.empty() && path.substr(0, registered.size()) == registered &&
            (path.size() == registered.size() || path[registered.size()] == '/'))
            return true;
    }
    return false;
}

// What the server must answer, when the request alone decides it; empty otherwise.
// A head's field lines that the server refuses: a zero byte among them, or
// a blank or tab right before a field's colon. head holds the bytes of the
// one read, zero bytes included; the field lines start at fields_start.
bool field_lines_refused(std::string_view head, size_t fields_start) {
    const size_t end = std::min(head.find("\r\n\r\n", fields_start - 2), head.size());
    const std::string_view fields = head.substr(fields_start, end > fields_start ? end - fields_start : 0);
    if (fields.find('\0') != std::string_view::npos) return true;
    size_t position = 0;
    while (position < fields.size()) {
        const size_t line_end = std::min(fields.find("\r\n", position), fields.size());
        const std::string_view line = fields.substr(position, line_end - position);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t')) {
            return true;
        }
        position = line_end + 2;
    }
    return false;
}

std::string_view fixed_answer(const std::string &received, std::string_view head) {
    size_t crlf = received.find("\r\n");
    if (crlf == std::string::npos || crlf > kMaxRequestLine) return kBadRequest;
    std::string line = received.substr(0, crlf);
    char method[16], target[256], version[16];
    if (std::sscanf(line.c_str(), "%15s %255s %15s", method, target, version) < 3) return kBadRequest;
    if (field_lines_refused(head, crlf + 2)) return kBadRequest;
    std::string_view path(target);
    path = path.substr(0, path.find('?'));
    if (path.substr(0, 8) != "/static/" && !handler_matches(path)) {
        return std::string_view(method) == "HEAD" ? kNotFoundHeader : kNotFound;
    }
    return {};
}

int lowest_free_descriptor() {
    int probe = dup(0);
    close(probe);
    return probe;
}

std::string drain_until_closed(int fd, bool &closed) {
    std::string reply;
    char chunk[8192];
    closed = false;
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            reply.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // A close with unread request bytes reads as a reset; only "would block"
        // means the server still holds its end.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return reply;
    }
}

}  // namespace

extern "C" int __real_epoll_wait(int, epoll_event *, int, int);
extern "C" int __real_epoll_ctl(int, int, int, epoll_event *);

extern "C" int __wrap_epoll_ctl(int epoll_fd, int operation, int fd, epoll_event *event) {
    if (!listener_known && operation == EPOLL_CTL_ADD && event != nullptr) {
        listener_data = event->data;
        listener_known = true;
    }
    return __real_epoll_ctl(epoll_fd, operation, fd, event);
}

// The server is about to wait: what is ready now (a connection closing
// after its answer) goes first; with nothing ready, the fuzzer's turn.
extern "C" int __wrap_epoll_wait(int epoll_fd, epoll_event *events, int max_events, int) {
    const int ready = __real_epoll_wait(epoll_fd, events, max_events, 0);
    if (ready != 0) return ready;
    switch_to_fuzzer();
    events[0].events = EPOLLIN;
    events[0].data = listener_data;
    return 1;
}

extern "C" int __wrap_accept(int, sockaddr *, socklen_t *) {
    const int client = next_client;
    next_client = -1;
    if (client < 0) errno = EAGAIN;
    return client;
}

extern "C" int __wrap_accept4(int listener, sockaddr *addr, socklen_t *len, int) {
    return __wrap_accept(listener, addr, len);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    parvel_fuzz::enter_site_directory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using parvel_fuzz::check;
    if (server_stack == nullptr) start_server();
    const int free_before = lowest_free_descriptor();

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) parvel_fuzz::fail("socketpair");
    const std::string request(reinterpret_cast<const char *>(data), std::min(size, kMaxRequestBytes));
    if (!request.empty() && send(pair[1], request.data(), request.size(), MSG_NOSIGNAL) !=
                                static_cast<ssize_t>(request.size()))
        parvel_fuzz::fail("could not queue the request");
    shutdown(pair[1], SHUT_WR);  // an empty request reads as end of stream, never blocks

    next_client = pair[0];
    current_stream = request;
    switch_to_server();  // one connection served, back at the next wait

    bool closed = false;
    const std::string reply = drain_until_closed(pair[1], closed);
    close(pair[1]);
    check(closed, "server left the connection open", request);
    check(current_client_socket == -1, "current_client_socket not reset", request);
    check(cookies_to_set_count == 0, "cookie queue not emptied", request);
    check(lowest_free_descriptor() == free_before, "a descriptor leaked", request);
    check(reply.empty() || reply.rfind("HTTP/1.1 ", 0) == 0, "reply is not an HTTP answer", reply);

    // The server sees the bytes of its one read up to the first zero byte.
    const std::string received = parvel_fuzz::as_c_text(data, size, REQUEST_BUFFER_SIZE - 1);
    const std::string_view head(request.data(), std::min(request.size(), size_t{REQUEST_BUFFER_SIZE - 1}));
    const std::string_view expected = fixed_answer(received, head);
    if (!expected.empty()) check(reply == expected, "wrong fixed answer", request);
    return 0;
}
