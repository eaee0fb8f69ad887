// The lingering close: a connection whose answer could be cut by a reset
// shuts down its sending side and reads and drops what still comes.
#pragma once

#include "http_request_record.h"
#include "server_connections.h"

#include <string_view>

namespace parvel {

// Whether the client has said it sends nothing after its request (it asked
// for the connection to close), and nothing came after it in the bytes
// read, which took all the socket had: then neither bytes unread nor bytes
// still to arrive can reset the connection. Called while the request is
// published, once its answer is sent.
bool client_sends_nothing_more(const Connection &c, const RequestRecord &record, std::string_view request);

// Decided at the close, from what is actually pending: closing with bytes
// unread, or with bytes arriving before the client has the whole answer,
// would reset the connection and cut the answer. A quiet client (see
// client_sends_nothing_more) whose answer went out while it was served has
// nothing pending; one whose answer drained since is asked only whether
// bytes came meanwhile.
bool wants_linger(const Connection &c, bool answer_drained);

// When a connection that starts lingering at now_ns is closed at the latest.
long long linger_expires_ns(long long now_ns) noexcept;

// Reads and drops what the client sent; true when the lingering is over
// (the client closed, failed, or sent as much as a lingering takes).
bool drop_late_bytes(Connection &c);

}  // namespace parvel
