// The shared back end: a PostgreSQL server, named by a URI
// (postgresql://user@host/db, or postgresql:///db?host=/socket/folder),
// that the demo on several hosts uses at once.
#pragma once

#include "store.h"

#include <memory>
#include <string>

namespace store {

std::unique_ptr<Backend> make_postgres_backend(const std::string &uri);

}  // namespace store
