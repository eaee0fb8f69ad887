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
// out (or was kept to go out): its status code (0 when none can be read) and
// where its body lies in the count of the request's answer bytes
// (ServedRequest::answer_bytes_sent). Later answers of the same request change
// nothing. Leaves errno alone.
void note_answer_sent(int status, unsigned long long body_start, unsigned long long body_end) noexcept;
// Forgets it, with the request it belonged to.
void forget_answer_record() noexcept;

// The combined line of the request being served, once it has been answered
// (or not), when that format is chosen; nothing otherwise.
void write_combined_access_line(const in_addr &peer) noexcept;

// The combined line of a request whose answer is still draining: taken from
// the request being served, written once the answer has gone out or failed,
// with the bytes that went.
class DeferredAccessLine {
public:
    DeferredAccessLine() noexcept = default;
    ~DeferredAccessLine() { clear(); }
    DeferredAccessLine(const DeferredAccessLine &) = delete;
    DeferredAccessLine &operator=(const DeferredAccessLine &) = delete;

    // Nothing is taken when that format is not chosen.
    void capture(const in_addr &peer) noexcept;
    // delivered: the request's answer bytes that went out.
    void write(unsigned long long delivered) noexcept;
    void clear() noexcept;

private:
    char *before_status_ = nullptr;  // malloc()ed
    char *after_bytes_ = nullptr;
    bool sent_ = false;
    int status_ = 0;
    unsigned long long body_start_ = 0;
    unsigned long long body_end_ = 0;
};

}  // namespace parvel

#endif  // PARVEL_ACCESS_LOG_H
