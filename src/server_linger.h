// The lingering close: a connection whose answer could be cut by a reset
// shuts down its sending side and reads and drops what still comes.
#pragma once

#include "server_connections.h"

namespace parvel {

// Decided at the close, from what is actually pending: closing with bytes
// unread, or with bytes arriving before the client has the whole answer,
// would reset the connection and cut the answer.
bool wants_linger(const Connection &c);

// When a connection that starts lingering at now_ns is closed at the latest.
long long linger_expires_ns(long long now_ns) noexcept;

// Reads and drops what the client sent; true when the lingering is over
// (the client closed, failed, or sent as much as a lingering takes).
bool drop_late_bytes(Connection &c);

}  // namespace parvel
