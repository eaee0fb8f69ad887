// The one way a test publishes a request to the library: through the
// library's own RequestScope, as the serving loop does, never by setting the
// request globals (the client socket, the request buffer, the record) by hand.
#pragma once

#include "http_request_record.h"

#include <optional>
#include <string>
#include <string_view>

namespace parvel_test {

// Holds a copy of the request's bytes for as long as the request is
// published (the record points into them). Without a request published the
// library has no client socket, as between two served requests.
class PublishedRequest {
public:
    PublishedRequest() = default;
    PublishedRequest(int client_socket, std::string_view bytes, long long deadline_ns = 0) {
        publish(client_socket, bytes, deadline_ns);
    }
    PublishedRequest(const PublishedRequest &) = delete;
    PublishedRequest &operator=(const PublishedRequest &) = delete;

    // Ends the request published before, if any (what its end forgets goes:
    // the queued cookies among it), then publishes bytes on client_socket.
    void publish(int client_socket, std::string_view bytes = {}, long long deadline_ns = 0) {
        std::string copy(bytes);  // bytes may be this request's own
        forget();
        bytes_ = std::move(copy);
        scope_.emplace(client_socket, bytes_, deadline_ns);
    }
    // Ends the request as the loop does when it is served.
    void forget() { scope_.reset(); }
    bool published() const { return scope_.has_value(); }
    const std::string &bytes() const { return bytes_; }

private:
    std::string bytes_;
    std::optional<parvel::RequestScope> scope_;
};

}  // namespace parvel_test
