/*
 * Keeps suggestions, the admin's session generation and login failures in one SQLite file. The
 * calls have an order: migrate brings the schema up to date over a connection of its own, then
 * connect opens the one this process keeps, which the queries reach through db() and which throws
 * StorageError until then. Methods that decide from what they read, such as add_unless_full and
 * remove, do both inside a WriteTransaction, so another process cannot change the answer in
 * between, and they commit only once something is written.
 */
#include "sqlite_store.h"

#include "database.h"

#include <filesystem>
#include <optional>
#include <system_error>

namespace store {
namespace {

// The schema, one numbered step after another; a file records in
// schema_version the steps it has. The first step adopts a file made before
// there were versions, whose tables exist already.
constexpr const char *kVersionTable = "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)";
// max over an empty table is NULL; coalesce makes it 0, so a new file starts at step 1.
constexpr const char *kCurrentVersion = "SELECT coalesce(max(version), 0) FROM schema_version";
constexpr const char *kRecordVersion = "INSERT INTO schema_version(version) VALUES (?1)";

// AUTOINCREMENT keeps the highest id ever given in sqlite_sequence: ids are
// never given twice, even after a delete, and seeding it makes the first
// suggestion follow the demo's own books.
std::string first_step(long long first_id_after) {
    // The sequence row is seeded after the table, as SQLite makes sqlite_sequence with the first
    // AUTOINCREMENT table. With first_id_after 3 the first suggestion gets id 4; a counter already
    // there is kept.
    return "CREATE TABLE IF NOT EXISTS suggestions ("
           " id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, author TEXT NOT NULL);"
           "INSERT INTO sqlite_sequence(name, seq) SELECT 'suggestions', " +
           std::to_string(first_id_after) +
           " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'suggestions');"
           "CREATE TABLE IF NOT EXISTS admin_session ("
           " id INTEGER PRIMARY KEY CHECK (id = 1), generation INTEGER NOT NULL);"
           "INSERT OR IGNORE INTO admin_session(id, generation) VALUES (1, 1);"
           "CREATE TABLE IF NOT EXISTS login_failures ("
           " address TEXT PRIMARY KEY, failures INTEGER NOT NULL, last_failure_ms INTEGER NOT NULL,"
           " blocked_until_ms INTEGER NOT NULL)";
}

// The one-time keys of the forms: a form sent twice stores one row, and a
// delete sent twice answers as the first did.
std::string form_key_step(long long) {
    // A unique index lets any number of NULLs in, so rows without a key don't collide. Neither the
    // ALTER nor the CREATEs can run twice on one file.
    return "ALTER TABLE suggestions ADD COLUMN form_key TEXT;"
           "CREATE UNIQUE INDEX suggestions_form_key ON suggestions(form_key);"
           "CREATE TABLE removals (form_key TEXT NOT NULL, suggestion_id INTEGER NOT NULL,"
           " PRIMARY KEY (form_key, suggestion_id))";
}

using Step = std::string (*)(long long);
// Step n stands at index n - 1 and files record n, so new steps go at the end: reordering would
// make existing files skip or repeat one.
constexpr Step kSteps[] = {first_step, form_key_step};

constexpr const char *kSelectAll = "SELECT id, title, author FROM suggestions ORDER BY id";
constexpr const char *kSelectOne = "SELECT id, title, author FROM suggestions WHERE id = ?1";
constexpr const char *kSelectByKey = "SELECT id FROM suggestions WHERE form_key = ?1";
constexpr const char *kCount = "SELECT count(*) FROM suggestions";
constexpr const char *kInsert = "INSERT INTO suggestions(title, author, form_key) VALUES (?1, ?2, ?3)";
constexpr const char *kDelete = "DELETE FROM suggestions WHERE id = ?1";
constexpr const char *kSelectRemoval = "SELECT 1 FROM removals WHERE form_key = ?1 AND suggestion_id = ?2";
constexpr const char *kRecordRemoval = "INSERT INTO removals(form_key, suggestion_id) VALUES (?1, ?2)";
constexpr const char *kSelectGeneration = "SELECT generation FROM admin_session WHERE id = 1";
constexpr const char *kNextGeneration = "UPDATE admin_session SET generation = generation + 1 WHERE id = 1";
constexpr const char *kSelectFailures =
    "SELECT failures, last_failure_ms, blocked_until_ms FROM login_failures WHERE address = ?1";
constexpr const char *kWriteFailures =
    "INSERT OR REPLACE INTO login_failures(address, failures, last_failure_ms, blocked_until_ms)"
    " VALUES (?1, ?2, ?3, ?4)";
// Both conditions must hold. With ?1 = 1000 and ?2 = 5000, a last failure at 900 is kept while its
// block runs until 6000.
constexpr const char *kForgetOldFailures =
    "DELETE FROM login_failures WHERE last_failure_ms < ?1 AND blocked_until_ms < ?2";
constexpr const char *kForgetFailures = "DELETE FROM login_failures WHERE address = ?1";

// A bare file name such as "demo.db" has an empty parent and needs no folder; one that exists
// already is no error.
void create_folder_of(const std::string &path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw StorageError("cannot create the folder " + folder.string() + ": " + error.message());
}

Suggestion read_row(const Statement &row) { return {row.integer(0), row.text(1), row.text(2)}; }

class SqliteBackend final : public Backend {
public:
    explicit SqliteBackend(std::string path) : path_(std::move(path)) { create_folder_of(path_); }

    // Processes that start together take turns: the write lock is held from
    // reading the version to the last step's commit.
    void migrate(long long first_id_after) override {
        // Local to this call, so that no connection is left for the workers to inherit.
        Connection db(path_);
        // Readers then never wait for a writer, nor a writer for readers.
        db.execute("PRAGMA journal_mode=WAL");
        WriteTransaction transaction(db);
        db.execute(kVersionTable);
        Statement current(db.get(), kCurrentVersion);
        current.step();
        // A file at version 0 gets steps 1 and 2, one at version 1 only step 2, one at version 2
        // none. Each step is recorded in the same transaction that applies it.
        for (long long version = current.integer(0) + 1; version <= std::ssize(kSteps); ++version) {
            db.execute(kSteps[version - 1](first_id_after));
            Statement record(db.get(), kRecordVersion);
            record.bind(1, version);
            record.step();
        }
        transaction.commit();
    }

    // Never before a fork: a connection must not cross one.
    void connect() override {
        // Should opening throw, connection_ stays empty and later calls report that through
        // open_connection.
        connection_.reset();
        connection_.emplace(path_);
    }

    // A connection that was never opened also counts as false, since the StorageError from db() is
    // caught here.
    bool ping() noexcept override {
        try {
            Statement row(db(), "SELECT 1");
            return row.step();
        } catch (const std::exception &) {
            return false;
        }
    }

    std::vector<Suggestion> all() override {
        Statement rows(db(), kSelectAll);
        std::vector<Suggestion> list;
        while (rows.step()) list.push_back(read_row(rows));
        return list;
    }

    std::optional<Suggestion> find(long long id) override {
        Statement row(db(), kSelectOne);
        row.bind(1, id);
        if (!row.step()) return std::nullopt;
        return read_row(row);
    }

    size_t count() override {
        Statement row(db(), kCount);
        // count(*) yields one row even for an empty table, so the result of step needs no check.
        row.step();
        return static_cast<size_t>(row.integer(0));
    }

    AddResult add_unless_full(const std::string &title, const std::string &author, const std::string &form_key,
                              size_t limit) override {
        WriteTransaction transaction(open_connection());
        // Looked up before the limit: a form sent again gets its first row's id even if the shelf
        // has filled up since.
        if (!form_key.empty()) {
            Statement earlier(db(), kSelectByKey);
            earlier.bind(1, form_key);
            if (earlier.step()) return {AddOutcome::repeated, earlier.integer(0)};
        }
        if (count() >= limit) return {AddOutcome::full, 0};
        Statement insert(db(), kInsert);
        insert.bind(1, title);
        insert.bind(2, author);
        // An empty key has to be stored as NULL, because the unique index would accept an empty
        // string only once.
        insert.bind_or_null(3, form_key);
        insert.step();
        // SQLite keeps this id per connection, so inserts by other processes cannot alter it.
        const long long id = sqlite3_last_insert_rowid(db());
        transaction.commit();
        return {AddOutcome::added, id};
    }

    RemoveOutcome remove(long long id, const std::string &form_key) override {
        WriteTransaction transaction(open_connection());
        // Asked before deleting: the row is gone by the second sending, which would otherwise be
        // answered as missing.
        if (!form_key.empty()) {
            Statement earlier(db(), kSelectRemoval);
            earlier.bind(1, form_key);
            earlier.bind(2, id);
            if (earlier.step()) return RemoveOutcome::repeated;
        }
        Statement erase(db(), kDelete);
        erase.bind(1, id);
        erase.step();
        // Must be read before the removal is recorded, as that insert would set the count to 1.
        if (sqlite3_changes(db()) == 0) return RemoveOutcome::missing;
        if (!form_key.empty()) {
            Statement record(db(), kRecordRemoval);
            record.bind(1, form_key);
            record.bind(2, id);
            record.step();
        }
        transaction.commit();
        return RemoveOutcome::removed;
    }

    long long session_generation() override {
        Statement row(db(), kSelectGeneration);
        if (!row.step()) throw StorageError("the admin's session row is missing");
        return row.integer(0);
    }

    void end_sessions() override {
        Statement next(db(), kNextGeneration);
        next.step();
    }

    void update_login_failures(const std::string &address, long long now_ms, long long forget_before_ms,
                               const FailureUpdate &update) override {
        WriteTransaction transaction(open_connection());
        {
            Statement forget(db(), kForgetOldFailures);
            forget.bind(1, forget_before_ms);
            forget.bind(2, now_ms);
            forget.step();
        }
        // An address without a row goes to update as all zeros.
        LoginFailures failures;
        {
            Statement row(db(), kSelectFailures);
            row.bind(1, address);
            if (row.step()) failures = {row.integer(0), row.integer(1), row.integer(2)};
        }
        // Runs with the write lock held, so two processes cannot both count on from the same
        // number; a slow update keeps other writers waiting.
        const std::optional<LoginFailures> changed = update(failures);
        if (!changed) return;
        Statement write(db(), kWriteFailures);
        write.bind(1, address);
        write.bind(2, changed->count);
        write.bind(3, changed->last_ms);
        write.bind(4, changed->blocked_until_ms);
        write.step();
        transaction.commit();
    }

    void forget_login_failures(const std::string &address) override {
        Statement forget(db(), kForgetFailures);
        forget.bind(1, address);
        forget.step();
    }

private:
    const Connection &open_connection() const {
        if (!connection_) throw StorageError("this process has not opened the database");
        return *connection_;
    }
    sqlite3 *db() const { return open_connection().get(); }

    std::string path_;
    // Empty until connect runs in this process.
    std::optional<Connection> connection_;
};

}  // namespace

std::unique_ptr<Backend> make_sqlite_backend(const std::string &path) {
    return std::make_unique<SqliteBackend>(path);
}

}  // namespace store
