// The server's readiness loop, which moves every open connection between
// its stages (waiting for its head, reading its body, draining its answer,
// kept for its next request, lingering on close), and parvel_run.
#include "access_log.h"
#include "time_units.h"
#include "http_body_reader.h"
#include "http_request_record.h"
#include "loop_watchers.h"
#include "parvel_diagnostics.h"
#include "parvel_internal.h"
#include "parvel_owners.h"
#include "server_connections.h"
#include "server_dispatch.h"
#include "server_graceful.h"
#include "server_keep_alive.h"
#include "server_linger.h"
#include "server_listener.h"
#include "server_send.h"
#include "worker_start.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// An idle client is given up after this long, and a send that moves nothing
// for this long fails.
constexpr int CLIENT_TIMEOUT_MS = 10000;
// A client that reads a few bytes every few seconds holds the thread at most
// this long, counted from its accept.
constexpr int CONNECTION_DEADLINE_MS = 30000;
// The bytes of request bodies and of answers still to drain that the loop
// holds for all its connections together; past it, bodies wait to be read
// and answers are sent the blocking way, so the server degrades instead of
// growing.
constexpr long long HELD_BYTES_BUDGET = 64LL << 20;
// Once a crowd of at least this many connections has gone (a quarter of it
// left), what their heads and bodies took goes back to the system: the
// allocator would keep the freed memory for the process otherwise.
constexpr int TRIM_AFTER_CROWD = 256;
// Readiness events taken per wait, and connections accepted per wake-up
// before the waiting ones get their turn.
constexpr int EVENTS_PER_WAIT = 64;
constexpr int ACCEPTS_PER_WAKE = 64;


// The graceful stop's lines: when it begins, and when it ends with every
// connection finished or with some closed unfinished.
constexpr const char *STOP_BEGINS_LINE =
    "[WARNING] parvel_run: SIGTERM: no longer accepting; finishing %d open connection%s within %d ms.\n";
constexpr const char *STOP_FINISHED_LINE = "[WARNING] parvel_run: SIGTERM: stopped; every connection finished.\n";
constexpr const char *STOP_CUT_LINE =
    "[WARNING] parvel_run: SIGTERM: stopped; %d connection%s closed unfinished (%s).\n";
constexpr const char *CUT_BY_SECOND_SIGNAL = "a second SIGTERM";
constexpr const char *CUT_BY_GRACE_END = "the grace time is over";

constexpr const char *ROOT_WARNING =
    "[WARNING] parvel_run: Running as root (effective uid 0); run the server as an unprivileged user "
    "(see docs/deploy.md).\n";

using parvel::Connection;
using parvel::ConnectionTable;
using parvel::MAX_WAITING_CONNECTIONS;
using parvel::Stage;

void report_read_failure() {
    parvel::report_failure("read failed",
                           "[ERROR] handle_client_connection: Failed to read from client socket.\n");
}

// ---- the readiness loop -------------------------------------------------------

constexpr uint32_t READABLE = EPOLLIN;
constexpr uint32_t WRITABLE = EPOLLOUT;

class ServingLoop {
public:
    ServingLoop(int epoll_fd, parvel::Listener &listener, parvel::StopSignal &stop_signal, int grace_ms)
        : epoll_fd_(epoll_fd), listener_(listener), stop_signal_(stop_signal), grace_ms_(grace_ms) {}

    // Serves until a graceful stop is over (never without one); 0 then.
    int run() {
        const parvel::LoopSendScope sends;
        epoll_event events[EVENTS_PER_WAIT];
        while (!stopped_) {
            std::fflush(stdout);
            listener_.update(monotonic_now_ns());
            const int ready = epoll_wait(epoll_fd_, events, EVENTS_PER_WAIT, wait_timeout_ms());
            if (ready < 0 && errno != EINTR) {
                parvel::report_failure("epoll_wait failed",
                                       "[ERROR] parvel_run: Failed to wait for connections.\n");
            }
            run_round(events, ready);
        }
        std::fflush(stdout);
        return 0;
    }

private:
    // One round, its steps in this order: the readiness events, the
    // expiries, the displaced count's line, the pipelined requests, the
    // memory trim. After each event (each accepted connection), after the
    // expiries and after each pipelined request, the bodies that wait for
    // room go on if room was freed meanwhile: a step only marks that, so no
    // step serves another connection from inside its own.
    void run_round(const epoll_event *events, int ready) {
        // Change notices first (the template cache's among them), so a request
        // that came after a change sees it.
        parvel::read_ready_loop_watchers(events, ready);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 == parvel::LISTENER_TAG) {
                accept_connections();
            } else if (events[i].data.u64 == parvel::STOP_SIGNAL_TAG) {
                on_stop_signal();
            } else if (!parvel::is_loop_watcher_event(events[i])) {
                on_ready(static_cast<int>(events[i].data.u64));
            }
            resume_waiting_bodies();
        }
        expire(monotonic_now_ns());
        resume_waiting_bodies();
        displaced_.report(monotonic_now_ns());
        serve_ready();
        if (stopping_) check_stop(monotonic_now_ns());
        trim_after_crowd();
    }

    // ---- the graceful stop ----
    void on_stop_signal() {
        const int taken = stop_signal_.take();
        if (taken == 0 || stopped_) return;
        if (!stopping_) {
            begin_stop();
            if (taken == 1) return;
        }
        cut_stop(CUT_BY_SECOND_SIGNAL);
    }

    // The listener's queue is taken in first, each client's head read but
    // not served yet: closing the listener would reset those clients, who
    // connected before the signal. Nothing has been processed for a client
    // whose head is not whole, so it is closed, and so is every idle kept
    // connection; what is left is finished.
    void begin_stop() {
        stopping_ = true;
        stop_deadline_ns_ = monotonic_now_ns() + grace_ms_ * NANOSECONDS_PER_MILLISECOND;
        take_in_backlog();
        listener_.close_listening();
        while (table_.first(Stage::Waiting) >= 0) finish(table_.first(Stage::Waiting), false);
        while (table_.first(Stage::Idle) >= 0) finish(table_.first(Stage::Idle), false);
        const int open = table_.places_taken();
        std::fprintf(stderr, STOP_BEGINS_LINE, open, open == 1 ? "" : "s", grace_ms_);
        std::fflush(stderr);
    }

    void take_in_backlog() {
        for (int taken = 0; taken < MAX_WAITING_CONNECTIONS; ++taken) {
            in_addr peer{};
            const int fd = listener_.accept_client(&peer);
            if (fd < 0) {
                if (accept_goes_on()) continue;
                return;
            }
            hold_backlog_client(fd, peer);
        }
    }

    // Its head goes to the loop's pipelined requests, served one per round.
    void hold_backlog_client(int fd, in_addr peer) {
        if (!table_.has_room() && !make_room()) {
            close(fd);
            return;
        }
        const int index = table_.pop_free();
        Connection &c = table_[index];
        c.fd = fd;
        c.peer = peer;
        c.accepted_ns = monotonic_now_ns();
        char first_piece[REQUEST_BUFFER_SIZE];
        const ssize_t received = receive_more(fd, first_piece, 0);
        if (received <= 0 || !hold_head(index, first_piece, static_cast<size_t>(received))) {
            finish(index, false);
            return;
        }
        table_.enter(index, Stage::Ready);
    }

    void check_stop(long long now_ns) {
        if (stopped_) return;
        if (table_.places_taken() == 0) {
            stopped_ = true;
            std::fputs(STOP_FINISHED_LINE, stderr);
            std::fflush(stderr);
            return;
        }
        if (now_ns >= stop_deadline_ns_) cut_stop(CUT_BY_GRACE_END);
    }

    // Everything still open is closed at once; an answer cut while it
    // drains gets its access line, as any failed drain does.
    void cut_stop(const char *reason) {
        const int open = table_.places_taken();
        for (int stage = static_cast<int>(Stage::Waiting); stage < parvel::STAGE_COUNT; ++stage) {
            while (table_.first(static_cast<Stage>(stage)) >= 0) {
                const int index = table_.first(static_cast<Stage>(stage));
                Connection &c = table_[index];
                if (c.stage == Stage::Draining) c.access_line.write(c.answer.delivered(c.handed));
                finish(index, false);
            }
        }
        stopped_ = true;
        std::fprintf(stderr, STOP_CUT_LINE, open, open == 1 ? "" : "s", reason);
        std::fflush(stderr);
    }

    // ---- readiness registration ----
    bool watch(int index, uint32_t events) {
        Connection &c = table_[index];
        if (c.watched && c.events == events) return true;
        epoll_event event{};
        event.events = events;
        event.data.u64 = static_cast<unsigned long long>(index);
        if (epoll_ctl(epoll_fd_, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event) != 0) return false;
        c.watched = true;
        c.events = events;
        return true;
    }

    // A connection that waits for room is not watched at all: a client that
    // closes meanwhile would otherwise be reported without end.
    void unwatch(int index) {
        Connection &c = table_[index];
        if (!c.watched) return;
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
        c.watched = false;
        c.events = 0;
    }

    // ---- accepting ----
    void accept_connections() {
        for (int accepted = 0; accepted < ACCEPTS_PER_WAKE; ++accepted) {
            in_addr peer{};
            const int fd = listener_.accept_client(&peer);
            if (fd >= 0) {
                take_place(fd, peer);
                resume_waiting_bodies();
            } else if (!accept_goes_on()) {
                return;
            }
        }
    }

    // After a failed accept: false when none is left to take now.
    bool accept_goes_on() {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        const bool out_of_descriptors = errno == EMFILE || errno == ENFILE;
        parvel::report_failure("accept failed", "[ERROR] parvel_run: Failed to accept connection.\n");
        if (!out_of_descriptors) return true;
        listener_.pause_accepting(monotonic_now_ns());
        return false;
    }

    void take_place(int fd, in_addr peer) {
        // Every place is held by a request being read or answered: the
        // new client is turned away rather than one of those.
        if (!table_.has_room() && !make_room()) {
            close(fd);
            return;
        }
        close_idle_under_pressure();
        const int index = table_.pop_free();
        Connection &c = table_[index];
        c.fd = fd;
        c.peer = peer;
        c.accepted_ns = monotonic_now_ns();
        // Most clients have sent their request by the time they are
        // accepted: serve those at once, and wait only for the others.
        read_request(index);
    }

    void trim_after_crowd() {
        const int taken = table_.places_taken();
        if (taken > crowd_peak_) crowd_peak_ = taken;
        if (crowd_peak_ < TRIM_AFTER_CROWD || taken * 4 > crowd_peak_) return;
        malloc_trim(0);
        crowd_peak_ = taken;
    }

    // Kept connections never keep new clients out.
    void close_idle_under_pressure() {
        while (table_.first(Stage::Idle) >= 0 && table_.under_pressure()) {
            finish(table_.first(Stage::Idle), false);
        }
    }

    // A full table gives up the connection that has waited longest, so a
    // flood of slow or silent clients never keeps a new one out: a
    // lingering one first (its answer is out), else the oldest waiting one,
    // counted for the line that tells how many went.
    bool make_room() {
        if (table_.first(Stage::Lingering) >= 0) {
            finish(table_.first(Stage::Lingering), false);
            return true;
        }
        // A kept connection that waits for its next request goes silently.
        if (table_.first(Stage::Idle) >= 0) {
            finish(table_.first(Stage::Idle), false);
            return true;
        }
        if (table_.first(Stage::Waiting) >= 0) {
            displace_waiting(table_.first(Stage::Waiting));
            return true;
        }
        return false;
    }

    // A displaced connection writes no line of its own: a flood would fill
    // the log with them. It is counted for the next report.
    void displace_waiting(int index) {
        displaced_.count();
        finish(index, false);
        displaced_.report(monotonic_now_ns());
    }

    // Nothing is published for a connection that sent nothing: no code of
    // the application runs for it.
    void give_up_waiting(int index) {
        errno = EAGAIN;
        report_read_failure();
        finish(index, false);
    }

    // ---- the head ----
    // Reads what the client has sent of its head; serves it once it is ready
    // (see head_is_ready), or once the client has shut down its sending side.
    void read_request(int index) {
        Connection &c = table_[index];
        // The first byte of the next request on a kept connection starts its times.
        if (c.stage == Stage::Idle) c.accepted_ns = monotonic_now_ns();
        char first_piece[REQUEST_BUFFER_SIZE];
        char *buffer = c.head ? c.head.get() : first_piece;
        const size_t had = c.head_length;
        const ssize_t received = receive_more(c.fd, buffer, had);
        if (received <= 0 && settled_without_bytes(index, received, had)) return;
        const size_t length = had + (received > 0 ? static_cast<size_t>(received) : 0);
        if (!c.peer_closed && !parvel::head_is_ready({buffer, length}) && keep_head(index, buffer, length)) return;
        serve(index, {buffer, length});
    }

    static ssize_t receive_more(int fd, char *buffer, size_t had) {
        ssize_t received;
        do {
            received = recv(fd, buffer + had, REQUEST_BUFFER_SIZE - 1 - had, MSG_DONTWAIT);
        } while (received < 0 && errno == EINTR);
        return received;
    }

    // A read that brought nothing: true when the connection waits or has
    // ended, false when what arrived before is to be served as it stands.
    bool settled_without_bytes(int index, ssize_t received, size_t had) {
        Connection &c = table_[index];
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (c.stage != Stage::Waiting && c.stage != Stage::Idle) start_waiting(index);
            return true;
        }
        // A kept connection that the client closes between requests ends
        // without a line, as any peer's does.
        if (had == 0 && c.requests_served > 0) {
            finish(index, false);
            return true;
        }
        if (received < 0 && had == 0) {
            report_read_failure();
            finish(index, false);
            return true;
        }
        // A reset after part of the head: what arrived is served as it stands.
        c.peer_closed = true;
        return false;
    }

    // Copies the head into the connection's own buffer, unless it is there.
    bool hold_head(int index, const char *buffer, size_t length) {
        Connection &c = table_[index];
        if (!c.head) {
            c.head.reset(static_cast<char *>(std::malloc(REQUEST_BUFFER_SIZE)));
            if (!c.head) return false;
            std::memcpy(c.head.get(), buffer, length);
        }
        c.head_length = length;
        return true;
    }

    // Keeps the part of a head that has arrived and waits for the rest;
    // false when it cannot be kept (then it is served as it stands).
    bool keep_head(int index, const char *buffer, size_t length) {
        if (!hold_head(index, buffer, length)) return false;
        if (table_[index].stage != Stage::Waiting) start_waiting(index);
        return table_[index].stage == Stage::Waiting;
    }

    void start_waiting(int index) {
        Connection &c = table_[index];
        // After the stop began nothing waits for a head.
        if (stopping_) {
            finish(index, false);
            return;
        }
        if (!watch(index, READABLE)) {
            parvel::report_failure("epoll_ctl failed",
                                   "[ERROR] parvel_run: Failed to wait for the request of a connection.\n");
            finish(index, false);
            return;
        }
        c.expires_ns = c.accepted_ns + server_tuning.client_timeout_ms * NANOSECONDS_PER_MILLISECOND;
        table_.enter(index, Stage::Waiting);
    }

    // ---- serving ----
    long long deadline_of(const Connection &c) const {
        return c.accepted_ns + server_tuning.connection_deadline_ms * NANOSECONDS_PER_MILLISECOND;
    }

    // What the published request left for the steps after its scope.
    struct Served {
        bool read_body_first = false;
        // The next request's first bytes, when the connection stays; they
        // still lie in the request's buffer or behind its body.
        std::optional<std::string_view> next;
    };

    // Serves the request, unless its body is still to come: then the loop
    // reads that first. The next request's bytes move only here, once the
    // request's record is no longer published: they may move over its bytes.
    void serve(int index, std::string_view request) {
        Connection &c = table_[index];
        table_.leave(index);
        const Served served = publish_and_run(index, request);
        if (served.read_body_first) {
            begin_body(index);
            return;
        }
        c.keep = served.next && parvel::hold_next_bytes(c, *served.next);
        c.body.reset();
        room_freed_ = true;
        if (!c.answer.empty()) {
            start_draining(index);
            return;
        }
        complete(index);
    }

    // The request's record is published for exactly the length of this call.
    Served publish_and_run(int index, std::string_view request) {
        Connection &c = table_[index];
        const parvel::RequestScope scope(c.fd, request, deadline_of(c));
        const parvel::RequestRecord &record = *parvel::current_request();
        Served served;
        if (c.body) {
            c.body->hand_to_readers();
        } else {
            c.body.reset(parvel::LoopBody::plan(record, deadline_of(c)));
            served.read_body_first = c.body && hold_head(index, request.data(), request.size());
            if (served.read_body_first) return served;
            c.body.reset();
        }
        served.next = run_application(c, record, request);
        return served;
    }

    // Runs the application; the next request's bytes when the connection
    // may stay after its answer.
    std::optional<std::string_view> run_application(Connection &c, const parvel::RequestRecord &record,
                                                    std::string_view request) {
        // With keep-alive off nothing of this is looked at: the request is served as it always was.
        const std::optional<std::string_view> next_bytes =
            parvel::keep_alive_is_on() ? parvel::bytes_after_request(c, record, request) : std::nullopt;
        parvel::ServedRequest &served = parvel::served_request();
        // Once the stop has begun, every answer closes its connection.
        served.connection_may_stay =
            next_bytes && parvel::may_stay(c, record, table_.under_pressure() || stopping_);
        served.pending_answer = &c.answer;
        parvel::serve_request(record);
        served.pending_answer = nullptr;
        c.send_timeout_shortened = parvel::send_timeout_was_shortened();
        c.unread = request_leaves_unread_bytes();
        c.quiet = parvel::client_sends_nothing_more(c, record, request);
        c.handed = served.answer_bytes_sent;
        if (c.answer.empty()) {
            parvel::write_combined_access_line(c.peer);
        } else {
            c.access_line.capture(c.peer);
        }
        if (!served.connection_stays()) return std::nullopt;
        return next_bytes;
    }

    // The request is done, its answer out.
    void complete(int index) {
        Connection &c = table_[index];
        if (c.keep && !stopping_) {
            keep_connection(index);
        } else {
            finish(index, parvel::wants_linger(c, false));
        }
    }

    // The access line waits for the round's end like the others: the
    // connection stays, so its client sees no end that the line must precede.
    void keep_connection(int index) {
        Connection &c = table_[index];
        if (c.send_timeout_shortened) parvel::restore_send_timeout(c.fd);
        c.answer.clear();
        c.access_line.clear();
        c.body.reset();
        c.keep = c.unread = c.quiet = c.send_timeout_shortened = false;
        c.handed = 0;
        ++c.requests_served;
        c.accepted_ns = monotonic_now_ns();
        table_.leave(index);
        if (c.head_length > 0) {
            // Pipelined: served in the loop's next round, after the others.
            table_.enter(index, Stage::Ready);
            return;
        }
        c.head.reset();
        if (!watch(index, READABLE)) {
            finish(index, false);
            return;
        }
        c.expires_ns = parvel::idle_expires_ns(c.accepted_ns);
        table_.enter(index, Stage::Idle);
    }

    // Each connection with a pipelined request gets one request served per
    // round, so none of them holds up the others.
    void serve_ready() {
        int round = 0;
        for (int index = table_.first(Stage::Ready); index >= 0; index = table_[index].next) ++round;
        while (round-- > 0 && table_.first(Stage::Ready) >= 0) {
            const int index = table_.first(Stage::Ready);
            Connection &c = table_[index];
            table_.leave(index);
            const std::string_view bytes(c.head.get(), c.head_length);
            if (parvel::head_is_ready(bytes)) {
                serve(index, bytes);
            } else {
                read_request(index);
            }
            resume_waiting_bodies();
        }
    }

    // ---- the body ----
    void begin_body(int index) {
        Connection &c = table_[index];
        on_body_progress(index, c.body->resume(c.fd, c.head.get()));
    }

    void read_body_bytes(int index) {
        Connection &c = table_[index];
        on_body_progress(index, c.body->receive(c.fd));
    }

    void on_body_progress(int index, parvel::LoopBody::Progress progress) {
        Connection &c = table_[index];
        switch (progress) {
        case parvel::LoopBody::Progress::Reading:
            if (c.stage == Stage::ReadingBody) return;
            if (!watch(index, READABLE)) break;
            table_.enter(index, Stage::ReadingBody);
            note_timed(c.body->expires_ns());
            return;
        case parvel::LoopBody::Progress::WaitingForRoom:
            unwatch(index);
            table_.enter(index, Stage::BodyWaiting);
            note_timed(c.body->expires_ns());
            return;
        case parvel::LoopBody::Progress::Complete:
        case parvel::LoopBody::Progress::Refused:
            break;
        }
        if (c.body->client_gone()) c.peer_closed = true;
        serve(index, {c.head.get(), c.head_length});
    }

    // Once room was freed, bodies that waited for it go on, oldest first,
    // while it lasts; serving one that completes may free more.
    void resume_waiting_bodies() {
        while (room_freed_) {
            room_freed_ = false;
            while (table_.first(Stage::BodyWaiting) >= 0) {
                const int index = table_.first(Stage::BodyWaiting);
                Connection &c = table_[index];
                const parvel::LoopBody::Progress progress = c.body->resume(c.fd, c.head.get());
                if (progress == parvel::LoopBody::Progress::WaitingForRoom) break;
                table_.leave(index);
                on_body_progress(index, progress);
            }
        }
    }

    // ---- draining ----
    void start_draining(int index) {
        Connection &c = table_[index];
        if (!watch(index, WRITABLE)) {
            // The answer goes out the blocking way instead, as it always did.
            parvel::served_request().pending_answer = nullptr;
            end_drain(index, c.answer.drain(c.fd));
            return;
        }
        table_.enter(index, Stage::Draining);
        note_timed(drain_expires_ns(c));
    }

    long long drain_expires_ns(const Connection &c) const {
        return std::min(deadline_of(c),
                        c.answer.last_progress_ns() + server_tuning.client_timeout_ms * NANOSECONDS_PER_MILLISECOND);
    }

    void drain(int index) {
        Connection &c = table_[index];
        const parvel::DrainResult result = c.answer.drain(c.fd);
        if (result == parvel::DrainResult::NeedsMore) return;
        end_drain(index, result);
    }

    void end_drain(int index, parvel::DrainResult result) {
        Connection &c = table_[index];
        c.access_line.write(c.answer.delivered(c.handed));
        if (result != parvel::DrainResult::Done) c.keep = false;
        table_.leave(index);
        if (c.keep) {
            complete(index);
            return;
        }
        c.answer.clear();
        room_freed_ = true;
        finish(index, parvel::wants_linger(c, true));
    }

    // Ends a connection at once: the server's end closes first, so the
    // closed connection's wait state stays on this side, not on the client's
    // (a client that closes first and reconnects pays for it on every
    // connect). Standard output is flushed first: a client that sees its
    // connection end finds its access line written.
    void finish(int index, bool linger) {
        Connection &c = table_[index];
        std::fflush(stdout);
        c.head.reset();
        c.head_length = 0;
        const bool released = c.body != nullptr || !c.answer.empty();
        c.body.reset();
        c.answer.clear();
        if (linger && shutdown(c.fd, SHUT_WR) == 0 && watch(index, READABLE)) {
            c.expires_ns = parvel::linger_expires_ns(monotonic_now_ns());
            table_.enter(index, Stage::Lingering);
        } else {
            table_.leave(index);
            close(c.fd);
            table_.push_free(index);
        }
        if (released) room_freed_ = true;
    }

    void on_ready(int index) {
        if (!ConnectionTable::holds(index)) return;
        switch (table_[index].stage) {
        case Stage::Waiting:
            read_request(index);
            break;
        case Stage::ReadingBody:
            read_body_bytes(index);
            break;
        case Stage::Draining:
            drain(index);
            break;
        case Stage::Idle:
            read_request(index);
            break;
        case Stage::Lingering:
            if (parvel::drop_late_bytes(table_[index])) finish(index, false);
            break;
        case Stage::BodyWaiting:
        case Stage::Ready:
        case Stage::Free:
            break;
        }
    }

    // ---- expiry ----
    // The connections whose time depends on their progress (a body, a
    // drain) are searched when the earliest of them may be due; progress
    // only moves a time later, so the mark never comes too late.
    void note_timed(long long at_ns) {
        if (timed_check_ns_ == 0 || at_ns < timed_check_ns_) timed_check_ns_ = at_ns;
    }

    void expire(long long now_ns) {
        while (table_.first(Stage::Waiting) >= 0 && table_[table_.first(Stage::Waiting)].expires_ns <= now_ns) {
            const int index = table_.first(Stage::Waiting);
            Connection &c = table_[index];
            if (c.head_length == 0) {
                // Exactly the lines of a read that timed out.
                give_up_waiting(index);
                continue;
            }
            // The head's time is up: what arrived is served as it stands.
            serve(index, {c.head.get(), c.head_length});
        }
        while (table_.first(Stage::Lingering) >= 0 && table_[table_.first(Stage::Lingering)].expires_ns <= now_ns) {
            finish(table_.first(Stage::Lingering), false);
        }
        // A kept connection's wait for its next request ends silently.
        while (table_.first(Stage::Idle) >= 0 && table_[table_.first(Stage::Idle)].expires_ns <= now_ns) finish(table_.first(Stage::Idle), false);
        if (timed_check_ns_ != 0 && timed_check_ns_ <= now_ns) expire_timed(now_ns);
    }

    // The connections due are found first and served after: serving one may
    // move others between the lists (a body resumed, an answer to drain).
    void expire_timed(long long now_ns) {
        timed_check_ns_ = 0;
        int due_count = 0;
        for (const Stage stage : {Stage::ReadingBody, Stage::BodyWaiting, Stage::Draining}) {
            for (int index = table_.first(stage); index >= 0; index = table_[index].next) {
                const long long at_ns = timed_expiry_ns(table_[index]);
                if (at_ns <= now_ns) {
                    due_[due_count++] = index;
                } else {
                    note_timed(at_ns);
                }
            }
        }
        for (int i = 0; i < due_count; ++i) expire_one(due_[i], now_ns);
    }

    long long timed_expiry_ns(const Connection &c) const {
        return c.stage == Stage::Draining ? drain_expires_ns(c) : c.body->expires_ns();
    }

    void expire_one(int index, long long now_ns) {
        Connection &c = table_[index];
        switch (c.stage) {
        case Stage::ReadingBody:
        case Stage::BodyWaiting:
            if (c.body->expires_ns() > now_ns) break;
            c.body->expire(now_ns);
            on_body_progress(index, c.body->progress());
            return;
        case Stage::Draining:
            if (drain_expires_ns(c) > now_ns) break;
            if (c.answer.note_client_progress(c.fd)) break;
            c.answer.report_timed_out();
            end_drain(index, parvel::DrainResult::Failed);
            return;
        case Stage::Free:
        case Stage::Waiting:
        case Stage::Idle:
        case Stage::Ready:
        case Stage::Lingering:
            return;
        }
        note_timed(timed_expiry_ns(c));
    }

    int wait_timeout_ms() const {
        long long next_ns = 0;
        const auto consider = [&next_ns](long long at_ns) {
            if (at_ns != 0 && (next_ns == 0 || at_ns < next_ns)) next_ns = at_ns;
        };
        if (table_.first(Stage::Ready) >= 0) return 0;
        if (table_.first(Stage::Waiting) >= 0) consider(table_[table_.first(Stage::Waiting)].expires_ns);
        if (table_.first(Stage::Idle) >= 0) consider(table_[table_.first(Stage::Idle)].expires_ns);
        if (table_.first(Stage::Lingering) >= 0) consider(table_[table_.first(Stage::Lingering)].expires_ns);
        consider(timed_check_ns_);
        consider(listener_.resumes_ns());
        consider(displaced_.due_ns());
        if (stopping_) consider(stop_deadline_ns_);
        if (next_ns == 0) return -1;
        const long long remaining = next_ns - monotonic_now_ns();
        if (remaining <= 0) return 0;
        return static_cast<int>((remaining + NANOSECONDS_PER_MILLISECOND - 1) / NANOSECONDS_PER_MILLISECOND);
    }

    ConnectionTable table_;
    parvel::DisplacedReport displaced_;
    int epoll_fd_;
    parvel::Listener &listener_;
    parvel::StopSignal &stop_signal_;
    int grace_ms_;
    bool stopping_ = false;
    bool stopped_ = false;
    long long stop_deadline_ns_ = 0;
    bool room_freed_ = false;  // bodies that wait for room may go on
    long long timed_check_ns_ = 0;
    int crowd_peak_ = 0;  // the most connections open at once since the last trim
    int due_[MAX_WAITING_CONNECTIONS] = {};  // the connections whose time is up, in one search
};

}  // namespace

extern "C" {
ServerTuning server_tuning = {CLIENT_TIMEOUT_MS, CONNECTION_DEADLINE_MS, MAX_WAITING_CONNECTIONS, HELD_BYTES_BUDGET};
}

// A library must not change its caller's identity on its own, but it says
// when everything that strangers send is parsed with every privilege; once
// per process tree, so the workers of parvel_run_workers (forked after their
// parent said it) do not repeat it.
static bool root_warning_written = false;

extern "C" void warn_once_when_root(void) {
    if (root_warning_written || geteuid() != 0) return;
    root_warning_written = true;
    std::fputs(ROOT_WARNING, stderr);
    std::fflush(stderr);
}

extern "C" int parvel_run(const char *ip, int port) {
    if (refused_within_worker_start("parvel_run")) return -1;
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        parvel::report_failure("epoll_create1 failed",
                               "[ERROR] parvel_run: Failed to create the readiness set.\n");
        return -1;
    }
    int server_fd = -1;
    sockaddr_in address{};
    if (parvel::initialize_server_socket(ip, port, &server_fd, &address) != 0) {
        close(epoll_fd);
        return -1;
    }

    warn_once_when_root();
    run_worker_start_hook();
    warn_once_when_secret_refused("parvel_run");
    parvel::Listener listener(epoll_fd, server_fd);
    if (!listener.watch()) {
        parvel::report_failure("epoll_ctl failed",
                               "[ERROR] parvel_run: Failed to watch the listening socket.\n");
        close(server_fd);
        close(epoll_fd);
        return -1;
    }
    parvel::join_loop_watchers(epoll_fd);  // the template cache's change notices, among others
    const int grace_ms = parvel::graceful_stop_ms();
    parvel::StopSignal stop_signal;
    if (grace_ms > 0) stop_signal.open(epoll_fd);
    ServingLoop loop(epoll_fd, listener, stop_signal, grace_ms);
    const int result = loop.run();
    parvel::leave_loop_watchers();
    close(epoll_fd);
    return result;
}
