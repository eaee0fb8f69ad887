// Routing: the handler table, the request-line parser and the static files.
#include "parvel_internal.h"
#include "parvel_owners.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// Widths of the three request-line fields: method, target, version.
constexpr size_t METHOD_FIELD_WIDTH = 15;
constexpr size_t TARGET_FIELD_WIDTH = 255;
constexpr size_t VERSION_FIELD_WIDTH = 15;

constexpr char STATIC_ROOT[] = "static/";
constexpr size_t STATIC_PATH_SIZE = 256;
constexpr size_t STATIC_HEADER_SIZE = 4096;
constexpr size_t STATIC_CHUNK_SIZE = 4096;

constexpr char FORBIDDEN_ANSWER[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
constexpr char SERVER_ERROR_ANSWER[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
constexpr const char *DEFAULT_MIME_TYPE = "application/octet-stream";

struct MimeEntry {
    std::string_view extension;
    const char *type;
};

constexpr MimeEntry MIME_TABLE[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
};

using parvel::FdOwner;
using parvel::HeapText;

// Copies at most N-1 bytes of text into a fixed field and zeroes the rest.
template <size_t N>
void store_cut(char (&field)[N], std::string_view text) {
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

constexpr bool is_scan_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One "%<width>s" conversion: skip white space, then take the run of other
// characters, cut at width (the next field then starts right after the cut).
std::optional<std::string_view> scan_field(std::string_view &rest, size_t width) {
    size_t start = 0;
    while (start < rest.size() && is_scan_space(rest[start])) ++start;
    if (start == rest.size()) return std::nullopt;
    size_t end = start;
    while (end < rest.size() && end - start < width && !is_scan_space(rest[end])) ++end;
    std::string_view field = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return field;
}

// Stores the key=value pieces of the query string, in order, while room lasts.
void store_query_pairs(std::string_view query, UrlParams *params) {
    while (!query.empty() && params->count < MAX_URL_PARAMS) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        const size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos) continue;
        UrlParam &entry = params->params[params->count];
        store_cut(entry.key, piece.substr(0, eq));
        store_cut(entry.value, piece.substr(eq + 1));
        ++params->count;
    }
}

// Stores every path segment after the first as param0, param1, ...
void store_path_segments(std::string_view path, UrlParams *params) {
    int position = 0;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (segment.empty()) continue;
        const int index = position++;
        if (index == 0) continue;
        if (params->count >= MAX_URL_PARAMS) {
            std::fprintf(stderr,
                         "[WARNING] parse_request_url: Max URL parameters reached. Skipping path "
                         "segment '%.*s'.\n",
                         static_cast<int>(segment.size()), segment.data());
            continue;
        }
        UrlParam &entry = params->params[params->count];
        char key[sizeof entry.key];
        std::snprintf(key, sizeof key, "param%d", index - 1);
        store_cut(entry.key, key);
        store_cut(entry.value, segment);
        ++params->count;
    }
}

// A client that has closed its connection must give an ordinary failed send,
// never the broken-pipe signal.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
// Holds a partial segment back while more of the same answer follows, so
// the header and a small body leave as one packet. The close that ends every
// connection flushes whatever is still held.
constexpr int SEND_MORE_FLAGS = MSG_NOSIGNAL | MSG_MORE;

// One send of the whole text; a failure is the caller's to report.
ssize_t send_text(const char *text, size_t length, int flags = SEND_FLAGS) {
    current_answer_started = true;
    return send(current_client_socket, text, length, flags);
}

void report_unopenable(const char *full_path, int error) {
    std::fprintf(stderr, "[ERROR] serve_static_file: File '%s' not found or could not be opened. %s\n",
                 full_path, std::strerror(error));
}

// Sends what the reads deliver, 4096 bytes at a time, until a read yields
// nothing (end of file or a read error, neither of them reported). The size
// from fstat only tells which chunk is expected to be the last.
void stream_file_body(int fd, off_t expected_size, const char *full_path) {
    char chunk[STATIC_CHUNK_SIZE];
    off_t sent = 0;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) return;
        sent += got;
        const int flags = sent < expected_size ? SEND_MORE_FLAGS : SEND_FLAGS;
        if (send_text(chunk, static_cast<size_t>(got), flags) < 0) {
            std::perror("Error sending static file content");
            std::fprintf(stderr, "[ERROR] serve_static_file: Failed to send content for '%s'.\n",
                         full_path);
            return;
        }
    }
}

}  // namespace

extern "C" {

void set_handler(const char *path, HandlerFunc callback) {
    if (handler_count >= MAX_HANDLERS) {
        std::fprintf(stderr,
                     "[WARNING] set_handler: Maximum number of handlers reached. Cannot register "
                     "handler for '%s'.\n",
                     path);
        return;
    }
    HandlerEntry &entry = handlers[handler_count];
    store_cut(entry.path, std::string_view(path, strnlen(path, sizeof entry.path - 1)));
    entry.callback = callback;
    ++handler_count;
}

char *parse_request_url(const char *request_line, UrlParams *params) {
    std::string_view rest(request_line);
    const auto method = scan_field(rest, METHOD_FIELD_WIDTH);
    const auto target = method ? scan_field(rest, TARGET_FIELD_WIDTH) : std::nullopt;
    const auto version = target ? scan_field(rest, VERSION_FIELD_WIDTH) : std::nullopt;
    if (!version) {
        std::fprintf(stderr, "[ERROR] parse_request_url: Malformed request line: '%s'\n",
                     request_line);
        return nullptr;
    }
    params->count = 0;

    std::string_view path = *target;
    const size_t question = path.find('?');
    if (question != std::string_view::npos) {
        store_query_pairs(path.substr(question + 1), params);
        path = path.substr(0, question);
    }

    char *result = strndup(path.data(), path.size());
    if (!result) {
        std::perror("Failed to allocate final requested path");
        return nullptr;
    }
    store_path_segments(path, params);
    return result;
}

const char *get_mime_type(const char *file_path) {
    const char *dot = std::strrchr(file_path, '.');
    if (!dot) return DEFAULT_MIME_TYPE;
    const std::string_view extension(dot + 1);
    for (const MimeEntry &entry : MIME_TABLE) {
        if (entry.extension == extension) return entry.type;
    }
    return DEFAULT_MIME_TYPE;
}

bool serve_static_file(const char *relative_path) {
    if (std::strstr(relative_path, "..")) {
        std::fprintf(stderr, "[SECURITY] Attempted directory traversal: %s\n", relative_path);
        send_text(FORBIDDEN_ANSWER, sizeof FORBIDDEN_ANSWER - 1);
        return true;
    }

    char full_path[STATIC_PATH_SIZE];
    std::snprintf(full_path, sizeof full_path, "%s%s", STATIC_ROOT, relative_path);

    // A plain descriptor: a stream would add a buffer allocation, a second
    // fstat and a copy of every chunk.
    FdOwner file(open(full_path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        report_unopenable(full_path, errno);
        return false;
    }

    struct stat info {};
    if (fstat(file.get(), &info) != 0) {
        std::perror("fstat error");
        std::fprintf(stderr, "[ERROR] serve_static_file: fstat failed for '%s'.\n", full_path);
        file.reset();
        send_text(SERVER_ERROR_ANSWER, sizeof SERVER_ERROR_ANSWER - 1);
        return true;
    }
    // A directory opens for reading but yields no bytes: answer as if it could
    // not be opened, so the handler search gets its turn.
    if (S_ISDIR(info.st_mode)) {
        report_unopenable(full_path, EISDIR);
        return false;
    }

    char header[STATIC_HEADER_SIZE];
    const int header_length = std::snprintf(
        header, sizeof header,
        "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %ld\r\nConnection: close\r\n\r\n",
        get_mime_type(full_path), static_cast<long>(info.st_size));
    const int header_flags = info.st_size > 0 ? SEND_MORE_FLAGS : SEND_FLAGS;
    if (send_text(header, static_cast<size_t>(header_length), header_flags) < 0) {
        std::perror("Error sending static file header");
        std::fprintf(stderr, "[ERROR] serve_static_file: Failed to send header for '%s'.\n",
                     full_path);
        return true;
    }
    stream_file_body(file.get(), info.st_size, full_path);
    return true;
}

}  // extern "C"
