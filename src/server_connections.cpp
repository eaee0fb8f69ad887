// The connection table's lists, its free places and how full it is.
#include "server_connections.h"
#include "time_units.h"

#include "parvel_internal.h"

#include <cstdio>

namespace {

// Keep-alive under pressure: once this share of the table's places is taken,
// answers say close and idle kept connections are closed, oldest first.
constexpr int PRESSURE_NUMERATOR = 3;
constexpr int PRESSURE_DENOMINATOR = 4;

// A flood of connections past the table's bound displaces one waiting
// connection per new one: they are counted, and told in one line at most
// this often.
constexpr long long DISPLACED_REPORT_INTERVAL_NS = 1000 * NANOSECONDS_PER_MILLISECOND;

parvel::Connection connection_table[parvel::MAX_WAITING_CONNECTIONS];

int table_bound() {
    return server_tuning.max_waiting_connections < parvel::MAX_WAITING_CONNECTIONS
               ? server_tuning.max_waiting_connections
               : parvel::MAX_WAITING_CONNECTIONS;
}

}  // namespace

namespace parvel {

void Connection::reset() noexcept {
    fd = -1;
    stage = Stage::Free;
    watched = peer_closed = unread = quiet = keep = send_timeout_shortened = false;
    requests_served = 0;
    events = 0;
    accepted_ns = expires_ns = 0;
    peer = in_addr{};
    discarded = 0;
    head.reset();
    head_length = 0;
    body.reset();
    answer.clear();
    answer.new_socket();
    handed = 0;
    access_line.clear();
    previous = next = -1;
}

ConnectionTable::ConnectionTable() noexcept : slots_(connection_table) {
    for (int i = MAX_WAITING_CONNECTIONS - 1; i >= 0; --i) push_free(i);
}

void ConnectionTable::push_free(int index) noexcept {
    Connection &c = slots_[index];
    c.reset();
    c.next = free_head_;
    free_head_ = index;
    ++free_count_;
}

int ConnectionTable::pop_free() noexcept {
    const int index = free_head_;
    free_head_ = slots_[index].next;
    slots_[index].next = -1;
    --free_count_;
    return index;
}

StageList *ConnectionTable::list_of(Stage stage) noexcept {
    return stage == Stage::Free ? nullptr : &lists_[static_cast<int>(stage)];
}

void ConnectionTable::enter(int index, Stage stage) noexcept {
    leave(index);
    Connection &c = slots_[index];
    c.stage = stage;
    StageList &list = lists_[static_cast<int>(stage)];
    c.previous = list.tail;
    c.next = -1;
    if (list.tail >= 0) {
        slots_[list.tail].next = index;
    } else {
        list.head = index;
    }
    list.tail = index;
}

void ConnectionTable::leave(int index) noexcept {
    Connection &c = slots_[index];
    StageList *list = list_of(c.stage);
    if (list == nullptr) return;
    if (c.previous >= 0) {
        slots_[c.previous].next = c.next;
    } else {
        list->head = c.next;
    }
    if (c.next >= 0) {
        slots_[c.next].previous = c.previous;
    } else {
        list->tail = c.previous;
    }
    c.previous = c.next = -1;
    c.stage = Stage::Free;
}

bool ConnectionTable::has_room() const noexcept { return free_count_ > 0 && places_taken() < table_bound(); }

bool ConnectionTable::under_pressure() const noexcept {
    return places_taken() * PRESSURE_DENOMINATOR >= table_bound() * PRESSURE_NUMERATOR;
}

void DisplacedReport::report(long long now_ns) {
    if (unreported_ == 0 || now_ns < due_ns_) return;
    std::fprintf(stderr,
                 "[WARNING] parvel_run: Connection table full: %lld waiting connection%s closed to make room "
                 "for new ones.\n",
                 unreported_, unreported_ == 1 ? "" : "s");
    unreported_ = 0;
    due_ns_ = now_ns + DISPLACED_REPORT_INTERVAL_NS;
}

}  // namespace parvel
