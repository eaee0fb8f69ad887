// Keep-alive: whether a connection stays for its next request, where that
// request's first bytes go, and how a kept connection is made whole again.
#pragma once

#include "http_request_record.h"
#include "server_connections.h"

#include <optional>
#include <string_view>

namespace parvel {

// Whether the application turned keep-alive on (parvel_set_keep_alive).
bool keep_alive_is_on() noexcept;

// Whether the request's answers may keep the connection, as far as the
// loop can tell before its handler runs; its answers then decide.
bool may_stay(const Connection &c, const RequestRecord &record, bool under_pressure);

// What came after the request in its bytes (the start of a pipelined one),
// or nullopt when where it ends is not known.
std::optional<std::string_view> bytes_after_request(const Connection &c, const RequestRecord &record,
                                                    std::string_view request);

// The next request's first bytes go to the start of the connection's own
// buffer; false when they cannot be kept (the connection then closes).
// Called only once no request is published: they may move over its bytes.
bool hold_next_bytes(Connection &c, std::string_view next);

// Whether the request's deadline shortened its socket's send time-out.
bool send_timeout_was_shortened() noexcept;
// A kept connection's next request gets the whole send time-out again.
void restore_send_timeout(int fd);

// When a kept connection that waits for its next request from now_ns is closed.
long long idle_expires_ns(long long now_ns) noexcept;

}  // namespace parvel
