#include "admin_store.h"

#include "database.h"

#include <algorithm>

namespace admin_store {
namespace {

// Five wrong passwords in a row cost nothing; after the fifth the address
// waits a second, and each further failure doubles the wait, up to about
// seventeen minutes.
constexpr long long kFreeFailures = 5;
constexpr long long kFirstDelayMs = 1000;
constexpr long long kMaxDoublings = 10;
// Failures this old are forgotten: a mistyped password last week costs nothing today.
constexpr long long kForgetAfterMs = 24LL * 60 * 60 * 1000;

constexpr const char *kSessionSchema =
    "CREATE TABLE IF NOT EXISTS admin_session ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " generation INTEGER NOT NULL)";
constexpr const char *kSeedSession = "INSERT OR IGNORE INTO admin_session(id, generation) VALUES (1, 1)";
constexpr const char *kFailureSchema =
    "CREATE TABLE IF NOT EXISTS login_failures ("
    " address TEXT PRIMARY KEY,"
    " failures INTEGER NOT NULL,"
    " last_failure_ms INTEGER NOT NULL,"
    " blocked_until_ms INTEGER NOT NULL)";
constexpr const char *kSelectGeneration = "SELECT generation FROM admin_session WHERE id = 1";
constexpr const char *kNextGeneration = "UPDATE admin_session SET generation = generation + 1 WHERE id = 1";
constexpr const char *kSelectFailures =
    "SELECT failures, last_failure_ms, blocked_until_ms FROM login_failures WHERE address = ?1";
constexpr const char *kWriteFailures =
    "INSERT OR REPLACE INTO login_failures(address, failures, last_failure_ms, blocked_until_ms)"
    " VALUES (?1, ?2, ?3, ?4)";
constexpr const char *kForgetOldFailures =
    "DELETE FROM login_failures WHERE last_failure_ms < ?1 AND blocked_until_ms < ?2";
constexpr const char *kForgetFailures = "DELETE FROM login_failures WHERE address = ?1";

struct Failures {
    long long count = 0;
    long long last_ms = 0;
    long long blocked_until_ms = 0;
};

// The write lock from the first statement on, so that reading the failures
// and counting one more is a single step for every worker; rolled back
// unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3 *db) : db_(db) {
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw store::StorageError(std::string("BEGIN IMMEDIATE: ") + sqlite3_errmsg(db_));
    }
    ~WriteTransaction() {
        if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    void commit() {
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw store::StorageError(std::string("COMMIT: ") + sqlite3_errmsg(db_));
        committed_ = true;
    }

private:
    sqlite3 *db_;
    bool committed_ = false;
};

Failures read_failures(sqlite3 *db, const std::string &address) {
    store::Statement row(db, kSelectFailures);
    row.bind(1, address);
    if (!row.step()) return {};
    return {row.integer(0), row.integer(1), row.integer(2)};
}

void write_failures(sqlite3 *db, const std::string &address, const Failures &failures) {
    store::Statement write(db, kWriteFailures);
    write.bind(1, address);
    write.bind(2, failures.count);
    write.bind(3, failures.last_ms);
    write.bind(4, failures.blocked_until_ms);
    write.step();
}

void forget_old_failures(sqlite3 *db, long long now_ms) {
    store::Statement forget(db, kForgetOldFailures);
    forget.bind(1, now_ms - kForgetAfterMs);
    forget.bind(2, now_ms);
    forget.step();
}

long long delay_after(long long failures) {
    if (failures < kFreeFailures) return 0;
    return kFirstDelayMs << std::min(failures - kFreeFailures, kMaxDoublings);
}

}  // namespace

void create(const std::string &path) {
    store::Connection db(path);
    db.execute("BEGIN IMMEDIATE");
    db.execute(kSessionSchema);
    db.execute(kSeedSession);
    db.execute(kFailureSchema);
    db.execute("COMMIT");
}

long long session_generation() {
    store::Statement row(store::connection(), kSelectGeneration);
    if (!row.step()) throw store::StorageError("the admin's session row is missing");
    return row.integer(0);
}

void end_sessions() {
    store::Statement next(store::connection(), kNextGeneration);
    next.step();
}

long long claim_login_attempt(const std::string &address, long long now_ms) {
    sqlite3 *db = store::connection();
    WriteTransaction transaction(db);
    forget_old_failures(db, now_ms);
    Failures failures = read_failures(db, address);
    if (now_ms < failures.blocked_until_ms) return failures.blocked_until_ms - now_ms;
    ++failures.count;
    failures.last_ms = now_ms;
    const long long delay = delay_after(failures.count);
    failures.blocked_until_ms = delay > 0 ? now_ms + delay : 0;
    write_failures(db, address, failures);
    transaction.commit();
    return 0;
}

void forget_login_failures(const std::string &address) {
    store::Statement forget(store::connection(), kForgetFailures);
    forget.bind(1, address);
    forget.step();
}

}  // namespace admin_store
