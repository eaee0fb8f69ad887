#include "database.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace store {
namespace {

// Workers write one at a time; one that finds the file locked waits this long
// for its turn before its request fails.
constexpr int kBusyTimeoutMs = 5000;

std::string database_path;
std::optional<Connection> process_connection;

[[noreturn]] void fail(sqlite3 *db, std::string_view what) {
    throw StorageError(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

void create_folder_of(const std::string &path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw StorageError("cannot create the folder " + folder.string() + ": " + error.message());
}

}  // namespace

Connection::Connection(const std::string &path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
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

void use_database(const std::string &path) {
    create_folder_of(path);
    database_path = path;
}

void open_connection() {
    if (database_path.empty()) throw StorageError("the database was not created");
    process_connection.reset();
    process_connection.emplace(database_path);
}

sqlite3 *connection() {
    if (!process_connection) throw StorageError("this process has not opened the database");
    return process_connection->get();
}

Statement::Statement(sqlite3 *db, const char *sql) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr) != SQLITE_OK) fail(db_, sql);
}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::bind(int index, long long value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) fail(db_, "bind");
}

void Statement::bind(int index, const std::string &text) {
    if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail(db_, "bind");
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
    return bytes != nullptr ? std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                            : std::string();
}

}  // namespace store
