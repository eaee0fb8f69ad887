// The demo's SQLite file: the suggestions and the admin's state live in it,
// and every worker process opens its own connection to it.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace store {

// What the database could not do (a full disk, a file that is no database,
// a lock held beyond the busy time-out); the message is SQLite's.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A connection of its own, closed with the object: for the set-up before the
// workers fork, which must leave no connection open.
class Connection {
public:
    explicit Connection(const std::string &path);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *get() const { return db_; }
    void execute(const char *sql) const;

private:
    sqlite3 *db_ = nullptr;
};

// Creates the file's folder when missing and remembers the path for the
// connection each serving process opens.
void use_database(const std::string &path);

// Opens this process's connection to the remembered file: called by each
// serving process (the workers' start hook), never before a fork, since a
// connection must not cross one.
void open_connection();

// This process's connection; throws when open_connection was not called.
sqlite3 *connection();

// A prepared statement, finalized whichever way the caller leaves.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    void bind(int index, long long value);
    void bind(int index, const std::string &text);
    // True while there is a row to read.
    bool step();
    long long integer(int column) const;
    std::string text(int column) const;

private:
    sqlite3 *db_;
    sqlite3_stmt *statement_ = nullptr;
};

}  // namespace store
