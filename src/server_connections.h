// The table of open connections: each in one stage, the stages' lists in
// the order their connections entered them, and the free places.
#pragma once

#include "access_log.h"
#include "http_body_reader.h"
#include "parvel_owners.h"
#include "server_send.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace parvel {

// Connections open at once (waiting for their request, or closing); at the
// bound a new connection takes the place of the one that has waited longest.
constexpr int MAX_WAITING_CONNECTIONS = 4096;

enum class Stage : unsigned char {
    Free,
    Waiting,      // accepted, its request's head not read whole yet
    ReadingBody,  // its head served up to the handler, its body still arriving
    BodyWaiting,  // its body to be read once the budget has room again
    Draining,     // answered, the rest of its answer going out as the socket takes it
    Idle,         // kept after its answer, waiting for its next request
    Ready,        // kept, its next request (pipelined) already in its buffer
    Lingering,    // its sending side shut down, what it still sends dropped
};

constexpr int STAGE_COUNT = static_cast<int>(Stage::Lingering) + 1;

struct Connection {
    int fd = -1;
    Stage stage = Stage::Free;
    bool watched = false;         // registered with the readiness set
    uint32_t events = 0;          // what it is registered for
    bool peer_closed = false;     // the client shut down its sending side
    bool unread = false;          // its request left bytes that nobody read
    bool quiet = false;           // nothing came after its request, and the client said it sends no more
    bool keep = false;            // its request's answer kept the connection
    bool send_timeout_shortened = false;  // the deadline shortened its socket's send time-out
    int requests_served = 0;      // on this connection, before the current one
    // The current request's times count from here: its accept, or the first
    // byte of a request on a kept connection.
    long long accepted_ns = 0;
    in_addr peer{};               // the client's address, for the access log
    long long expires_ns = 0;     // the end of the wait or of the lingering
    size_t discarded = 0;
    // The start of a head that came in pieces, kept until it is whole, and
    // the whole head of a request whose body the loop reads; a head that
    // arrives in one piece with all its body is served from the reader's
    // stack.
    HeapText head;
    size_t head_length = 0;
    std::unique_ptr<LoopBody> body;
    PendingAnswer answer;
    unsigned long long handed = 0;  // the answer bytes its handler gave
    DeferredAccessLine access_line;
    int previous = -1;
    int next = -1;

    void reset() noexcept;
};

// Connections of one stage in the order they entered it. Every entry of the
// waiting and the lingering lists expires a fixed time after it entered, so
// the head is always the first to expire; the others are searched.
struct StageList {
    int head = -1;
    int tail = -1;
};

// One table per process: a connection allocates only what it holds of a
// head that came in pieces, of a body and of an answer still draining.
class ConnectionTable {
public:
    ConnectionTable() noexcept;
    ConnectionTable(const ConnectionTable &) = delete;
    ConnectionTable &operator=(const ConnectionTable &) = delete;

    Connection &operator[](int index) noexcept { return slots_[index]; }
    const Connection &operator[](int index) const noexcept { return slots_[index]; }
    static bool holds(int index) noexcept { return index >= 0 && index < MAX_WAITING_CONNECTIONS; }

    // A free place, taken; only called while has_room() says there is one.
    int pop_free() noexcept;
    // The connection reset and its place given back.
    void push_free(int index) noexcept;
    // Moves a connection to the end of a stage's list, out of its own.
    void enter(int index, Stage stage) noexcept;
    // Takes a connection out of its stage's list; its stage is Free then.
    void leave(int index) noexcept;
    // The connection that entered the stage first, or -1.
    int first(Stage stage) const noexcept { return lists_[static_cast<int>(stage)].head; }

    int places_taken() const noexcept { return MAX_WAITING_CONNECTIONS - free_count_; }
    bool has_room() const noexcept;
    // Kept connections give way: answers say close, idle ones are closed.
    bool under_pressure() const noexcept;

private:
    StageList *list_of(Stage stage) noexcept;

    Connection *slots_;
    int free_head_ = -1;
    int free_count_ = 0;
    StageList lists_[STAGE_COUNT];
};

// Waiting connections given up for new ones write no line of their own: a
// flood would fill the log with them. They are counted and told in one line
// at most once a second.
class DisplacedReport {
public:
    void count() noexcept { ++unreported_; }
    void report(long long now_ns);
    // When the next line is due, or 0 when nothing waits to be told.
    long long due_ns() const noexcept { return unreported_ > 0 ? due_ns_ : 0; }

private:
    long long unreported_ = 0;  // displaced since the last report
    long long due_ns_ = 0;      // the earliest the next report may go
};

}  // namespace parvel
