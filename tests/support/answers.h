// The library's fixed answers, byte for byte, as clients receive them.
#pragma once

#include <cstddef>
#include <string>

namespace parvel_test {

// 66 bytes, no Content-Type; the connection closes after it, and it says so.
inline const std::string kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string kForbiddenAnswer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// 183 bytes: a 105-byte header and a 78-byte body.
inline const std::string kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 78\r\n"
    "Connection: close\r\n\r\n"
    "<h1>404 Not Found</h1><p>The requested URL was not located on this server.</p>";
// What a HEAD request for an unknown path gets: the 404 page's header alone.
inline const std::string kNotFoundHeader =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 78\r\n"
    "Connection: close\r\n\r\n";
// The 500 answer of the static files and of a refused send_redirect.
inline const std::string kServerErrorAnswer =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The 500 answer of a refused send_status_response or send_redirect_status.
inline const std::string kRefusalAnswer =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The library's 405: its Allow field and a 87-byte page; a HEAD request gets
// the header alone.
inline const std::string kMethodNotAllowedBody =
    "<h1>405 Method Not Allowed</h1><p>The requested method is not allowed for this URL.</p>";
inline std::string method_not_allowed_header(const std::string &allow, const std::string &connection = "close") {
    return "HTTP/1.1 405 Method Not Allowed\r\nAllow: " + allow +
           "\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 87\r\nConnection: " + connection +
           "\r\n\r\n";
}

// The header of a 200 that closes its connection, as the static files and
// send_status_response write it for a body of that type and length.
inline std::string ok_header(const std::string &type, size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

}  // namespace parvel_test
