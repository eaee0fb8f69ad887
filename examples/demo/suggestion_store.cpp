#include "suggestion_store.h"

namespace store {
namespace {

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

Suggestion read_row(const Statement &row) { return {row.integer(0), row.text(1), row.text(2)}; }

}  // namespace

void create(const std::string &path, long long first_id_after) {
    use_database(path);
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
