#include "suggestion_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace store {
namespace {

// Workers write one at a time; one that finds the file locked waits this long
// for its turn before its request fails.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS suggestions ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " title TEXT NOT NULL,"
    " author TEXT NOT NULL)";
// AUTOINCREMENT keeps the highest id ever given in sqlite_sequence; seeding
// it makes the first suggestion follow the demo's own books.
constexpr const char *kSeedIds =
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'suggestions', ?1"
    " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'suggestions')";
constexpr const char *kSelectAll = "SELECT id, title, author FROM suggestions ORDER BY id";
constexpr const char *kSelectOne = "SELECT id, title, author FROM suggestions WHERE id = ?1";
constexpr const char *kCount = "SELECT count(*) FROM suggestions";
// A writing statement takes the write lock before it reads, so the count and
// the insert are one step for every worker.
constexpr const char *kInsertUnlessFull =
    "INSERT INTO suggestions(title, author) SELECT ?1, ?2 WHERE (SELECT count(*) FROM suggestions) < ?3";
constexpr const char *kDelete = "DELETE FROM suggestions WHERE id = ?1";

std::string database_path;

[[noreturn]] void fail(sqlite3 *db, std::string_view what) {
    throw StorageError(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// One connection per process: a connection must not cross a fork, so a
// worker opens its own at its first request (and a forked copy of one opened
// before is never used).
class Connection {
public:
    explicit Connection(const std::string &path) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw StorageError("cannot open " + path + ": " + reason);
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *get() const { return db_; }
    void execute(const char *sql) const {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, sql);
    }

private:
    sqlite3 *db_ = nullptr;
};

sqlite3 *connection() {
    static pid_t owner = 0;
    static std::optional<Connection> open;
    if (!open || owner != getpid()) {
        if (database_path.empty()) throw StorageError("the database was not created");
        open.reset();
        open.emplace(database_path);
        owner = getpid();
    }
    return open->get();
}

// A prepared statement, finalized whichever way the caller leaves.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr) != SQLITE_OK) fail(db_, sql);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    void bind(int index, long long value) {
        if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) fail(db_, "bind");
    }
    void bind(int index, const std::string &text) {
        if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK)
            fail(db_, "bind");
    }
    // True while there is a row to read.
    bool step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) return true;
        if (result == SQLITE_DONE) return false;
        fail(db_, sqlite3_sql(statement_));
    }
    long long integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string text(int column) const {
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
        return bytes != nullptr ? std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                                : std::string();
    }

private:
    sqlite3 *db_;
    sqlite3_stmt *statement_ = nullptr;
};

Suggestion read_row(const Statement &row) { return {row.integer(0), row.text(1), row.text(2)}; }

void create_folder_of(const std::string &path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw StorageError("cannot create the folder " + folder.string() + ": " + error.message());
}

}  // namespace

void create(const std::string &path, long long first_id_after) {
    create_folder_of(path);
    Connection db(path);
    // Readers then never wait for a writer, nor a writer for readers.
    db.execute("PRAGMA journal_mode=WAL");
    db.execute("BEGIN IMMEDIATE");
    db.execute(kSchema);
    {
        Statement seed(db.get(), kSeedIds);
        seed.bind(1, first_id_after);
        seed.step();
    }
    db.execute("COMMIT");
    database_path = path;
}

std::vector<Suggestion> all() {
    Statement rows(connection(), kSelectAll);
    std::vector<Suggestion> list;
    while (rows.step()) list.push_back(read_row(rows));
    return list;
}

std::optional<Suggestion> find(long long id) {
    Statement row(connection(), kSelectOne);
    row.bind(1, id);
    if (!row.step()) return std::nullopt;
    return read_row(row);
}

size_t count() {
    Statement row(connection(), kCount);
    row.step();
    return static_cast<size_t>(row.integer(0));
}

std::optional<long long> add_unless_full(const std::string &title, const std::string &author, size_t limit) {
    sqlite3 *db = connection();
    Statement insert(db, kInsertUnlessFull);
    insert.bind(1, title);
    insert.bind(2, author);
    insert.bind(3, static_cast<long long>(limit));
    insert.step();
    if (sqlite3_changes(db) == 0) return std::nullopt;
    return sqlite3_last_insert_rowid(db);
}

bool remove(long long id) {
    sqlite3 *db = connection();
    Statement erase(db, kDelete);
    erase.bind(1, id);
    erase.step();
    return sqlite3_changes(db) > 0;
}

}  // namespace store
