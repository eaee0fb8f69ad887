/*
 * Turns SQLite result codes into StorageError exceptions and ties handles to object lifetimes. A
 * WriteTransaction borrows its Connection and a Statement the raw handle, so the connection must
 * outlive both. Values are bound first, then step moves through the rows whose columns are read.
 */
#include "database.h"

#include <string_view>

namespace store {
namespace {

// Workers write one at a time; one that finds the file locked waits this long
// for its turn before its request fails.
constexpr int kBusyTimeoutMs = 5000;

[[noreturn]] void fail(sqlite3 *db, std::string_view what) {
    throw StorageError(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Connection::Connection(const std::string &path) {
    // NOMUTEX drops SQLite's own locking on the connection, so two threads must not use it at
    // once.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle, and the destructor does not run after a throwing
        // constructor; the message is copied before closing frees it.
        const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StorageError("cannot open " + path + ": " + reason);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Connection::~Connection() { sqlite3_close(db_); }

void Connection::execute(const char *sql) const {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, sql);
}

WriteTransaction::WriteTransaction(const Connection &db) : db_(db) { db_.execute("BEGIN IMMEDIATE"); }

WriteTransaction::~WriteTransaction() {
    // Bypasses execute, since an exception leaving a destructor would end the process.
    if (!committed_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void WriteTransaction::commit() {
    db_.execute("COMMIT");
    // Reached only if COMMIT succeeded; otherwise the destructor still rolls back.
    committed_ = true;
}

Statement::Statement(sqlite3 *db, const char *sql) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr) != SQLITE_OK) fail(db_, sql);
}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::bind(int index, long long value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) fail(db_, "bind");
}

void Statement::bind(int index, const std::string &text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so text may be a temporary. Parameter indexes
    // start at 1, column indexes at 0.
    if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail(db_, "bind");
}

void Statement::bind_or_null(int index, const std::string &text) {
    if (!text.empty()) {
        bind(index, text);
    } else if (sqlite3_bind_null(statement_, index) != SQLITE_OK) {
        fail(db_, "bind");
    }
}

bool Statement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    fail(db_, sqlite3_sql(statement_));
}

long long Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::text(int column) const {
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
    // NULL reads back as an empty string, mirroring bind_or_null.
    return bytes != nullptr ? std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                            : std::string();
}

}  // namespace store
