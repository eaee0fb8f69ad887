/*
 * Holds the process's single back end: open picks it by the location's prefix, anything but a
 * server scheme being a file name, and backend hands it out.
 */
#include "store.h"

#include "postgres_store.h"
#include "sqlite_store.h"

#include <string_view>

namespace store {
namespace {

constexpr std::string_view kServerSchemes[] = {"postgresql://", "postgres://"};

std::unique_ptr<Backend> chosen;

}  // namespace

bool is_server_location(const std::string &location) {
    for (const std::string_view scheme : kServerSchemes) {
        if (std::string_view(location).starts_with(scheme)) return true;
    }
    return false;
}

void open(const std::string &location, long long first_id_after) {
    std::unique_ptr<Backend> made =
        is_server_location(location) ? make_postgres_backend(location) : make_sqlite_backend(location);
    // Migrated before it is kept, so a failure here leaves the earlier choice in place.
    made->migrate(first_id_after);
    chosen = std::move(made);
}

Backend &backend() {
    if (!chosen) throw StorageError("the database was not opened");
    return *chosen;
}

}  // namespace store
