// The embedded back end: an SQLite file that every worker process opens for
// itself (database.h holds its connection and statements).
#pragma once

#include "store.h"

#include <memory>
#include <string>

namespace store {

// Creates the file's folder when missing; the file itself is made by migrate.
std::unique_ptr<Backend> make_sqlite_backend(const std::string &path);

}  // namespace store
