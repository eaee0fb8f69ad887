// The access log: which line each request gets on standard output, and what
// the combined line needs to know of the answer that went out. Internal to
// the library (C++ only).
#ifndef PARVEL_ACCESS_LOG_H
#define PARVEL_ACCESS_LOG_H

#include <netinet/in.h>

namespace parvel {

// Whether requests get the "Accessing: PATH" line (the default format).
bool access_log_writes_accessing_line() noexcept;

// Remembers the first answer of the request being served whose header went
// out: its status code (0 when none can be read) and the body bytes sent.
// Later answers of the same request change nothing. Leaves errno alone.
void note_answer_sent(int status, unsigned long long body_bytes) noexcept;
// Forgets it, with the request it belonged to.
void forget_answer_record() noexcept;

// The combined line of the request being served, once it has been answered
// (or not), when that format is chosen; nothing otherwise.
void write_combined_access_line(const in_addr &peer) noexcept;

}  // namespace parvel

#endif  // PARVEL_ACCESS_LOG_H
