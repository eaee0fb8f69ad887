// A PostgreSQL server of the test's own: initdb into a temporary folder, the
// server on a Unix socket in that folder (no TCP, no system service), run as
// "nobody" when the test runs as root. Stopped by its pid, and the folder
// removed, with the object.
#pragma once

#include "test_support.h"

#include <sys/types.h>

#include <string>

namespace parvel_test {

class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // "" when the server runs, else why it could not (missing binaries...).
    const std::string &unavailable() const { return unavailable_; }

    // A new, empty database; its URI for the demo.
    std::string create_database(const std::string &name) const;
    // The first column of the first row the query gives, or "" on failure.
    std::string query(const std::string &database, const std::string &sql) const;

    bool start();
    // Fast shutdown by the postmaster's pid; true once it has exited.
    bool stop();

private:
    std::string tool(const std::string &name) const { return bin_ + "/" + name; }
    std::string as_owner(const std::string &command) const;

    TempDir dir_;
    std::string bin_;
    std::string unavailable_;
    pid_t pid_ = -1;
};

}  // namespace parvel_test
