// Keep-alive: its settings, the decision to keep a connection, and the
// bytes a kept connection carries over to its next request.
#include "server_keep_alive.h"
#include "time_units.h"

#include "http_body_reader.h"
#include "parvel_internal.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MILLISECONDS_PER_SECOND = 1000;
constexpr int MICROSECONDS_PER_MILLISECOND = 1000;

// Keep-alive, off (0) unless the application sets it: the requests a
// connection may carry, and how long a kept one waits for its next.
int keep_alive_requests = 0;
int keep_alive_idle_ms = 0;

}  // namespace

namespace parvel {

bool keep_alive_is_on() noexcept { return keep_alive_requests > 0; }

bool may_stay(const Connection &c, const RequestRecord &record, bool under_pressure) {
    return keep_alive_requests > 0 && c.requests_served + 1 < keep_alive_requests && !c.peer_closed &&
           !under_pressure && request_asks_to_keep_connection(record) && !request_leaves_unread_bytes();
}

std::optional<std::string_view> bytes_after_request(const Connection &c, const RequestRecord &record,
                                                    std::string_view request) {
    if (c.body) {
        // Read on the loop: the request's own bytes filled its head's
        // buffer, and what came after its body was kept apart.
        if (c.body->progress() != LoopBody::Progress::Complete || c.body->leftover_lost()) {
            return std::nullopt;
        }
        return c.body->leftover();
    }
    const std::optional<size_t> length = request_length_within(record);
    if (!length) return std::nullopt;
    return request.substr(*length);
}

bool hold_next_bytes(Connection &c, std::string_view next) {
    if (next.size() > REQUEST_BUFFER_SIZE - 1) return false;
    if (next.empty()) {
        c.head_length = 0;
        return true;
    }
    if (!c.head) {
        c.head.reset(static_cast<char *>(std::malloc(REQUEST_BUFFER_SIZE)));
        if (!c.head) return false;
    }
    std::memmove(c.head.get(), next.data(), next.size());
    c.head_length = next.size();
    return true;
}

bool send_timeout_was_shortened() noexcept {
    return parvel::served_request().send_timeout_ns < server_tuning.client_timeout_ms * NANOSECONDS_PER_MILLISECOND;
}

void restore_send_timeout(int fd) {
    timeval timeout{};
    timeout.tv_sec = server_tuning.client_timeout_ms / MILLISECONDS_PER_SECOND;
    timeout.tv_usec = (server_tuning.client_timeout_ms % MILLISECONDS_PER_SECOND) * MICROSECONDS_PER_MILLISECOND;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

long long idle_expires_ns(long long now_ns) noexcept {
    return now_ns + keep_alive_idle_ms * NANOSECONDS_PER_MILLISECOND;
}

}  // namespace parvel

extern "C" void parvel_set_keep_alive(int max_requests, int idle_timeout_ms) {
    if (max_requests < 0 || idle_timeout_ms < 0) {
        std::fprintf(stderr,
                     "[ERROR] parvel_set_keep_alive: Refused max_requests %d and idle_timeout_ms %d: neither may be "
                     "negative.\n",
                     max_requests, idle_timeout_ms);
        return;
    }
    const bool on = max_requests > 0 && idle_timeout_ms > 0;
    keep_alive_requests = on ? max_requests : 0;
    keep_alive_idle_ms = on ? idle_timeout_ms : 0;
}
