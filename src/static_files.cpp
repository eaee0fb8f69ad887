// Static files: the answers for paths under "/static/" and their MIME types.
#include "parvel_internal.h"
#include "parvel_owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr char STATIC_ROOT[] = "static/";
constexpr size_t STATIC_PATH_SIZE = 256;
constexpr size_t STATIC_HEADER_SIZE = 4096;
constexpr size_t STATIC_CHUNK_SIZE = 4096;

constexpr std::string_view FORBIDDEN_ANSWER = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view SERVER_ERROR_ANSWER =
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

void send_fixed(std::string_view answer) { send_answer_bytes(answer.data(), answer.size(), false); }

void report_unopenable(const char *full_path, int error) {
    std::fprintf(stderr, "[ERROR] serve_static_file: File '%s' not found or could not be opened. %s\n",
                 full_path, std::strerror(error));
}

void report_content_failure(const char *full_path) {
    std::perror("Error sending static file content");
    std::fprintf(stderr, "[ERROR] serve_static_file: Failed to send content for '%s'.\n", full_path);
}

// For files that report no size (kernel text files) or cannot be spliced:
// what the reads deliver, 4096 bytes at a time, until a read yields nothing
// (end of file or a read error, neither of them reported).
void stream_file_body(int fd, const char *full_path) {
    char chunk[STATIC_CHUNK_SIZE];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) return;
        if (!send_answer_bytes(chunk, static_cast<size_t>(got), false)) {
            report_content_failure(full_path);
            return;
        }
    }
}

}  // namespace

extern "C" {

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
        send_fixed(FORBIDDEN_ANSWER);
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
        send_fixed(SERVER_ERROR_ANSWER);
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
    const bool body_follows = info.st_size > 0;
    if (!send_answer_bytes(header, static_cast<size_t>(header_length), body_follows)) {
        std::perror("Error sending static file header");
        std::fprintf(stderr, "[ERROR] serve_static_file: Failed to send header for '%s'.\n",
                     full_path);
        return true;
    }
    if (!body_follows) {
        // An empty regular file ends at the first read; a kernel text file
        // reports no size yet has bytes to give.
        stream_file_body(file.get(), full_path);
        return true;
    }
    switch (send_answer_file(file.get(), info.st_size)) {
    case FILE_SENT:
        break;
    case FILE_SEND_FAILED:
        report_content_failure(full_path);
        break;
    case FILE_SEND_UNSUPPORTED:
        stream_file_body(file.get(), full_path);
        break;
    }
    return true;
}

}  // extern "C"
