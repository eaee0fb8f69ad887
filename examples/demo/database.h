// The SQLite connection and statements of the embedded back end
// (sqlite_store.cpp); every worker process opens its own connection.
#pragma once

#include "store.h"

#include <sqlite3.h>

#include <string>

namespace store {

// A connection of its own, closed with the object.
class Connection {
public:
    explicit Connection(const std::string &path);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *get() const { return db_; }
    void execute(const char *sql) const;
    void execute(const std::string &sql) const { execute(sql.c_str()); }

private:
    sqlite3 *db_ = nullptr;
};

// The write lock from the first statement on (BEGIN IMMEDIATE), so that what
// is read and what is written are one step for every worker; rolled back
// unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(const Connection &db);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    void commit();

private:
    const Connection &db_;
    bool committed_ = false;
};

// A prepared statement, finalized whichever way the caller leaves.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    void bind(int index, long long value);
    void bind(int index, const std::string &text);
    // Binds NULL for an empty text.
    void bind_or_null(int index, const std::string &text);
    // True while there is a row to read.
    bool step();
    long long integer(int column) const;
    std::string text(int column) const;

private:
    sqlite3 *db_;
    sqlite3_stmt *statement_ = nullptr;
};

}  // namespace store
