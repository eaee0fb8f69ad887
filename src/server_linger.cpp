// The lingering close of a connection whose client may still be sending.
#include "server_linger.h"
#include "time_units.h"

#include "http_body_reader.h"
#include "parvel_internal.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

namespace {

// Bytes a client still sends after its answer are read and dropped for at
// most this long and this many, so the close does not reset the connection
// and lose the answer on the way.
constexpr int LINGER_TIMEOUT_MS = 2000;
constexpr size_t LINGER_MAX_BYTES = size_t{1} << 20;
constexpr size_t LINGER_CHUNK_SIZE = 16384;

// The versions whose clients say, in their Connection field, whether they
// send anything after a request.
constexpr std::string_view HTTP_1_0 = "HTTP/1.0";
constexpr std::string_view HTTP_1_1 = "HTTP/1.1";


// Whether bytes that nobody read wait in the socket: closing it then would
// reset the connection and could lose the answer on its way.
bool has_pending_input(int fd) {
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

// Whether the answer is still on its way: bytes that arrive from the client
// before it has all of them would otherwise meet a closed socket, whose
// reset would cut the answer.
bool has_unsent_output(int fd) {
    int unsent = 0;
    return ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0;
}

}  // namespace

namespace parvel {

bool client_sends_nothing_more(const Connection &c, const RequestRecord &record, std::string_view request) {
    if (c.unread || c.body || request.size() >= REQUEST_BUFFER_SIZE - 1) return false;
    if (!record.head_complete || (record.version != HTTP_1_0 && record.version != HTTP_1_1)) return false;
    const std::optional<size_t> length = request_length_within(record);
    return length && *length == request.size() && !request_asks_to_keep_connection(record);
}

bool wants_linger(const Connection &c, bool answer_drained) {
    if (c.quiet) return answer_drained && has_pending_input(c.fd);
    return has_pending_input(c.fd) || (!c.peer_closed && (c.unread || has_unsent_output(c.fd)));
}

long long linger_expires_ns(long long now_ns) noexcept {
    return now_ns + LINGER_TIMEOUT_MS * NANOSECONDS_PER_MILLISECOND;
}

bool drop_late_bytes(Connection &c) {
    static char sink[LINGER_CHUNK_SIZE];
    for (;;) {
        const ssize_t n = recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            c.discarded += static_cast<size_t>(n);
            if (c.discarded < LINGER_MAX_BYTES) continue;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        }
        return true;
    }
}

}  // namespace parvel
