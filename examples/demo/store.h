// The demo's storage behind one interface, with two back ends chosen at
// start: an SQLite file (the default, embedded) or a PostgreSQL server that
// several hosts share. Either one keeps its schema in numbered migrations,
// applied once, and gives ids that are never given twice.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace store {

// What the database could not do (a full disk, a server that is down, a lock
// held beyond the time-out); the message is the database's.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Suggestion {
    long long id = 0;
    std::string title;
    std::string author;
};

// What an add did: stored a new row, found the row its form key stored
// before (a form sent again), or found the shelf full.
enum class AddOutcome { added, repeated, full };
struct AddResult {
    AddOutcome outcome = AddOutcome::full;
    long long id = 0;
};

// What a delete did: removed the row, found that this form (key and id)
// removed it before, or found no such row.
enum class RemoveOutcome { removed, repeated, missing };

// The wrong passwords of one client address.
struct LoginFailures {
    long long count = 0;
    long long last_ms = 0;
    long long blocked_until_ms = 0;
};
// Given an address's failures, the new ones to store, or nullopt to keep them.
using FailureUpdate = std::function<std::optional<LoginFailures>(const LoginFailures &)>;

class Backend {
public:
    virtual ~Backend() = default;

    // Applies the migrations this database lacks; called once at start,
    // before the workers fork, and leaves no connection open.
    virtual void migrate(long long first_id_after) = 0;
    // Opens this process's connection (the workers' start hook).
    virtual void connect() = 0;
    // True when the database answers a trivial query.
    virtual bool ping() noexcept = 0;

    virtual std::vector<Suggestion> all() = 0;
    virtual std::optional<Suggestion> find(long long id) = 0;
    virtual size_t count() = 0;
    // Adds a row unless limit rows are stored, in one transaction that holds
    // under concurrent writers; form_key ("" for none) is unique among rows.
    virtual AddResult add_unless_full(const std::string &title, const std::string &author,
                                      const std::string &form_key, size_t limit) = 0;
    virtual RemoveOutcome remove(long long id, const std::string &form_key) = 0;

    virtual long long session_generation() = 0;
    virtual void end_sessions() = 0;
    // In one transaction: forgets failures older than forget_before_ms that
    // block no more, reads address's, and stores what update makes of them.
    virtual void update_login_failures(const std::string &address, long long now_ms, long long forget_before_ms,
                                       const FailureUpdate &update) = 0;
    virtual void forget_login_failures(const std::string &address) = 0;
};

// True when location names a PostgreSQL server (postgresql:// or postgres://).
bool is_server_location(const std::string &location);

// Chooses the back end for location (a file name or a server URI), applies
// its migrations and keeps it for the calls below.
void open(const std::string &location, long long first_id_after);

// The back end chosen by open; throws when open was not called.
Backend &backend();

}  // namespace store
