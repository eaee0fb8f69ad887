// The server: listening socket, accept loop and the serving of one connection.
#include "parvel_internal.h"
#include "parvel_owners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t REQUEST_LINE_SIZE = 320;
constexpr int LISTEN_BACKLOG = 10;
// An idle or stalled client gives up the single serving thread after this long.
constexpr time_t CLIENT_IO_TIMEOUT_SECONDS = 10;

constexpr std::string_view STATIC_PREFIX = "/static/";

constexpr char BAD_REQUEST_ANSWER[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view NOT_FOUND_BODY =
    "<h1>404 Not Found</h1><p>The requested URL was not located on this server.</p>";
// The 404 page is fixed, so its whole answer is a constant rather than text
// formatted per request; the checks below keep header and body in step.
constexpr std::string_view NOT_FOUND_ANSWER =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 78\r\n"
    "Connection: close\r\n\r\n"
    "<h1>404 Not Found</h1><p>The requested URL was not located on this server.</p>";
static_assert(NOT_FOUND_BODY.size() == 78, "the Content-Length of the 404 page is 78");
static_assert(NOT_FOUND_ANSWER.ends_with(NOT_FOUND_BODY), "the 404 answer ends with its page");
static_assert(NOT_FOUND_ANSWER.size() == 183, "the 404 answer is 183 bytes");

using parvel::HeapText;

void send_bad_request(int client_socket) {
    send(client_socket, BAD_REQUEST_ANSWER, sizeof BAD_REQUEST_ANSWER - 1, MSG_NOSIGNAL);
}

void send_not_found(int client_socket) {
    send(client_socket, NOT_FOUND_ANSWER.data(), NOT_FOUND_ANSWER.size(), MSG_NOSIGNAL);
}

// The application's not-found page, or nullptr for the fixed one.
HandlerFunc not_found_handler = nullptr;

void set_timeout(int socket_fd, int option, const char *failure) {
    timeval timeout{};
    timeout.tv_sec = CLIENT_IO_TIMEOUT_SECONDS;
    if (setsockopt(socket_fd, SOL_SOCKET, option, &timeout, sizeof timeout) != 0) {
        std::perror(failure);
    }
}

// Accepted sockets inherit the listening socket's send time-out, so it is set
// once there. The receive time-out cannot be: on the listening socket it
// would make an idle accept give up too.
void set_listener_send_timeout(int server_fd) {
    set_timeout(server_fd, SO_SNDTIMEO, "setsockopt SO_SNDTIMEO failed");
}

void set_client_receive_timeout(int client_socket) {
    set_timeout(client_socket, SO_RCVTIMEO, "setsockopt SO_RCVTIMEO failed");
}

// The longest registered path that is a prefix of path ending at a "/"
// boundary; the earliest registration wins a tie, the empty path never wins.
int find_handler_index(std::string_view path) {
    int best_index = -1;
    size_t best_length = 0;
    for (int i = 0; i < handler_count; ++i) {
        const std::string_view registered(handlers[i].path);
        const size_t length = registered.size();
        if (!path.starts_with(registered)) continue;
        if (path.size() != length && path[length] != '/') continue;
        if (length > best_length) {
            best_index = i;
            best_length = length;
        }
    }
    return best_index;
}

// Static file first, then the handler table, then the 404 page.
void dispatch(int client_socket, const char *path, UrlParams *params) {
    const std::string_view path_view(path);
    if (path_view.starts_with(STATIC_PREFIX) && serve_static_file(path + STATIC_PREFIX.size())) {
        return;
    }
    const int index = find_handler_index(path_view);
    if (index >= 0) {
        handlers[index].callback(params);
        return;
    }
    std::fprintf(stderr,
                 "[WARNING] handle_client_connection: No handler or static file found for path "
                 "'%s'. Sending 404 Not Found.\n",
                 path);
    if (not_found_handler != nullptr) {
        current_answer_started = false;
        not_found_handler(params);
        if (current_answer_started) return;
    }
    send_not_found(client_socket);
}

// Everything between the read and the close: parse, log, dispatch.
void serve_request(int client_socket, const char *request) {
    const char *line_end = std::strstr(request, "\r\n");
    if (!line_end) {
        std::fprintf(stderr, "[ERROR] handle_client_connection: Invalid HTTP request: No CRLF found.\n");
        send_bad_request(client_socket);
        return;
    }
    const auto line_length = static_cast<size_t>(line_end - request);
    if (line_length > REQUEST_LINE_SIZE - 1) {
        std::fprintf(stderr, "[ERROR] handle_client_connection: Request line too long.\n");
        send_bad_request(client_socket);
        return;
    }
    char request_line[REQUEST_LINE_SIZE];
    std::memcpy(request_line, request, line_length);
    request_line[line_length] = '\0';

    // Filled by the parser; valid for the handler call only.
    UrlParams params;
    HeapText path(parse_request_url(request_line, &params));
    if (!path) {
        std::fprintf(stderr,
                     "[ERROR] handle_client_connection: Could not parse request path. Sending 400 "
                     "Bad Request.\n");
        send_bad_request(client_socket);
        return;
    }
    std::printf("Accessing: %s\n", path.get());
    std::fflush(stdout);
    dispatch(client_socket, path.get(), &params);
}

// Publishes the request: its text up to the first zero byte, zeros after
// it, in current_request_buffer; all the bytes read for the request readers.
void publish_request(const char *request, size_t received) {
    const size_t length = strnlen(request, REQUEST_BUFFER_SIZE - 1);
    std::memcpy(current_request_buffer, request, length);
    std::memset(current_request_buffer + length, 0, REQUEST_BUFFER_SIZE - length);
    current_received_request = {request, received};
    current_answer_started = false;
}

// Forgets the connection that was served, whatever path it took, so nothing
// of it (socket, queued cookies, a body read for it) reaches the next one.
void reset_request_state() {
    current_client_socket = -1;
    cookies_to_set_count = 0;
    release_cookie_attributes();
    current_received_request = {nullptr, 0};
    current_answer_started = false;
    reset_request_readers();
}

// Any text that is not an IPv4 address in dotted-decimal form.
bool is_ipv4_address(const char *ip, in_addr *address) {
    return ip != nullptr && inet_pton(AF_INET, ip, address) == 1;
}

}  // namespace

static int initialize_server_socket(const char *ip, int port, int *server_fd,
                                    sockaddr_in *address) {
    // A text that is no address would otherwise become 255.255.255.255: the
    // banner would promise a server that no client can reach.
    in_addr ipv4{};
    if (!is_ipv4_address(ip, &ipv4)) {
        std::fprintf(stderr, "[ERROR] initialize_server_socket: Invalid IPv4 address '%s'.\n",
                     ip != nullptr ? ip : "(null)");
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::perror("socket failed");
        std::fprintf(stderr, "[ERROR] initialize_server_socket: Failed to create socket.\n");
        return -1;
    }
    const int enable = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0) {
        std::perror("setsockopt SO_REUSEADDR failed");
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &enable, sizeof enable) != 0) {
        std::perror("setsockopt SO_REUSEPORT failed");
        std::fprintf(stderr, "[ERROR] initialize_server_socket: Failed to set SO_REUSEPORT.\n");
        close(fd);
        return -1;
    }
    address->sin_family = AF_INET;
    address->sin_addr = ipv4;
    address->sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (bind(fd, reinterpret_cast<const sockaddr *>(address), sizeof *address) < 0) {
        std::perror("bind failed");
        std::fprintf(stderr, "[ERROR] initialize_server_socket: Failed to bind socket to %s:%d.\n",
                     ip, port);
        close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) < 0) {
        std::perror("listen failed");
        std::fprintf(stderr, "[ERROR] initialize_server_socket: Failed to listen on socket.\n");
        close(fd);
        return -1;
    }
    set_listener_send_timeout(fd);
    *server_fd = fd;
    std::printf("Parvel server listening on %s:%d\n", ip, port);
    std::fflush(stdout);
    return 0;
}

static void handle_client_connection(int client_socket) {
    current_client_socket = client_socket;
    set_client_receive_timeout(client_socket);

    char request[REQUEST_BUFFER_SIZE] = {};
    const ssize_t received = read(client_socket, request, REQUEST_BUFFER_SIZE - 1);
    if (received < 0) {
        std::perror("read failed");
        std::fprintf(stderr,
                     "[ERROR] handle_client_connection: Failed to read from client socket.\n");
    } else {
        request[received] = '\0';
        publish_request(request, static_cast<size_t>(received));
        serve_request(client_socket, request);
    }

    close(client_socket);
    reset_request_state();
}

extern "C" void set_not_found_handler(HandlerFunc callback) { not_found_handler = callback; }

extern "C" int parvel_run(const char *ip, int port) {
    int server_fd = -1;
    sockaddr_in address{};
    socklen_t address_length = sizeof address;
    if (initialize_server_socket(ip, port, &server_fd, &address) != 0) return -1;

    for (;;) {
        const int client_socket =
            accept(server_fd, reinterpret_cast<sockaddr *>(&address), &address_length);
        if (client_socket < 0) {
            std::perror("accept failed");
            std::fprintf(stderr, "[ERROR] parvel_run: Failed to accept connection.\n");
            continue;
        }
        handle_client_connection(client_socket);
    }
}
