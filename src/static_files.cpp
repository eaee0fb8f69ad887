// Static files: the answers for paths under "/static/" and their MIME types.
#include "parvel_internal.h"
#include "error_pages.h"
#include "parvel_log_text.h"
#include "http_answer_builder.h"
#include "http_response_headers.h"
#include "parvel_diagnostics.h"
#include "parvel_owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr char STATIC_ROOT[] = "static/";
constexpr size_t STATIC_PATH_SIZE = 256;
// The file's own fields, with room to spare, and the fields a handler added
// before it called serve_static_file.
constexpr size_t STATIC_HEADER_SIZE = 4096 + parvel::MAX_RESPONSE_HEADER_BLOCK_LENGTH;
constexpr size_t STATIC_CHUNK_SIZE = 4096;
// A file this small is read and sent with its header in one call: cheaper
// than sendfile, which needs the broken-pipe signal blocked around it and,
// in the serving loop, a socket that does not wait.
constexpr size_t SMALL_FILE_SIZE = 32 * 1024;
// Non-blocking, so that a FIFO under static/ opens at once instead of
// holding the thread until a writer comes; regular files ignore the flag.
constexpr int STATIC_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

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

constexpr size_t longest_mime_type() {
    size_t longest = std::string_view(DEFAULT_MIME_TYPE).size();
    for (const MimeEntry &entry : MIME_TABLE) longest = std::max(longest, std::string_view(entry.type).size());
    return longest;
}

// The widest header: the status line, Content-Type, a 20-digit
// Content-Length, the widest block of added fields, Connection and the end.
static_assert(17 + 14 + longest_mime_type() + 2 + 16 + 20 + 2 + parvel::MAX_RESPONSE_HEADER_BLOCK_LENGTH + 19 + 2 <
                  STATIC_HEADER_SIZE,
              "a static file's header always fits its buffer");

using parvel::AnswerBody;
using parvel::AnswerHeader;
using parvel::AnswerReports;
using parvel::AnswerSendResult;
using parvel::FdOwner;
using parvel::LogText;
using parvel::report_failure_formatted;

void report_unopenable(const char *full_path, int error) {
    const LogText shown(full_path);
    std::fprintf(stderr, "[ERROR] serve_static_file: File '%.*s' not found or could not be opened. %s\n",
                 shown.length(), shown.data(), std::strerror(error));
}

// Why a file that opened is not served, or 0 for a regular file. A directory
// yields no bytes, and a FIFO, socket or device may give bytes without end or
// none for ever: only regular files are served.
int unservable_kind_error(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    return S_ISDIR(mode) ? EISDIR : ENXIO;
}

// For files that report no size (kernel text files) or cannot be spliced:
// what the reads deliver, 4096 bytes at a time, until a read yields nothing
// (end of file or a read error, neither of them reported). False when a send
// failed, with errno set.
bool stream_file_body(int fd) noexcept {
    char chunk[STATIC_CHUNK_SIZE];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) return true;
        if (!send_answer_bytes(chunk, static_cast<size_t>(got), false)) return false;
    }
}

struct OpenFile {
    int fd;
    long long size;  // as fstat reports it
};

// Up to size bytes of the file, fewer when it ends first or a read fails
// (neither reported: the body ends there, as a stream of it would).
size_t read_small_file(int fd, char *content, size_t size) noexcept {
    size_t have = 0;
    while (have < size) {
        const ssize_t got = read(fd, content + have, size - have);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    return have;
}

bool send_file_body(const void *source) noexcept {
    const OpenFile &file = *static_cast<const OpenFile *>(source);
    // A kernel text file reports no size yet has bytes to give; an empty
    // regular file ends at the first read.
    if (file.size == 0) return stream_file_body(file.fd);
    switch (send_answer_file(file.fd, file.size)) {
    case FILE_SENT:
        return true;
    case FILE_SEND_FAILED:
        return false;
    case FILE_SEND_UNSUPPORTED:
        break;
    }
    return stream_file_body(file.fd);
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
        const LogText shown(relative_path);
        std::fprintf(stderr, "[SECURITY] Attempted directory traversal: %.*s\n", shown.length(), shown.data());
        send_error_page(403);
        return true;
    }

    char full_path[STATIC_PATH_SIZE];
    std::snprintf(full_path, sizeof full_path, "%s%s", STATIC_ROOT, relative_path);

    // A plain descriptor: a stream would add a buffer allocation, a second
    // fstat and a copy of every chunk.
    FdOwner file(open(full_path, STATIC_OPEN_FLAGS));
    if (file.get() < 0) {
        report_unopenable(full_path, errno);
        return false;
    }

    struct stat info {};
    if (fstat(file.get(), &info) != 0) {
        const LogText shown(full_path);
        report_failure_formatted("fstat error", "[ERROR] serve_static_file: fstat failed for '%.*s'.\n",
                                 shown.length(), shown.data());
        file.reset();
        send_error_page(500);
        return true;
    }
    // Answered as if it could not be opened, so the handler search gets its turn.
    if (const int error = unservable_kind_error(info.st_mode)) {
        report_unopenable(full_path, error);
        return false;
    }

    const OpenFile opened{file.get(), static_cast<long long>(info.st_size)};
    char buffer[STATIC_HEADER_SIZE];
    AnswerHeader header(buffer, sizeof buffer);
    header.status_line(200);
    header.field("Content-Type", get_mime_type(full_path));
    header.content_length(static_cast<unsigned long long>(opened.size));
    header.response_header_lines();
    header.connection_close();
    header.end();

    // The lines of a failed send, also for bytes the loop sends later.
    const LogText shown(full_path);
    const std::string_view shown_path(shown.data(), static_cast<size_t>(shown.length()));
    const AnswerReports reports{{"Error sending static file header",
                                 "[ERROR] serve_static_file: Failed to send header for '", shown_path, "'.\n"},
                                {"Error sending static file content",
                                 "[ERROR] serve_static_file: Failed to send content for '", shown_path, "'.\n"}};
    AnswerSendResult sent;
    if (opened.size > 0 && static_cast<unsigned long long>(opened.size) <= SMALL_FILE_SIZE && !request_is_head()) {
        char content[SMALL_FILE_SIZE];
        const size_t have = read_small_file(opened.fd, content, static_cast<size_t>(opened.size));
        sent = parvel::send_answer(header, std::string_view(content, have), &reports);
    } else {
        const AnswerBody body{static_cast<size_t>(opened.size), send_file_body, &opened};
        sent = parvel::send_answer(header, body, &reports);
    }
    if (parvel::sent_or_reported(sent, reports)) empty_response_header_queue();
    return true;
}

}  // extern "C"
