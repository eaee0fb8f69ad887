// The visitors' suggestions in an SQLite database file, which every worker
// process opens for itself and which outlives the demo: a book suggested
// through one worker is on the shelf of every other, and after a restart.
#pragma once

#include "database.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace store {

struct Suggestion {
    long long id = 0;
    std::string title;
    std::string author;
};

// Creates the file (and its folder) when missing, with its table, and
// remembers the path for the connections each process opens later. Call it
// before the workers fork: it leaves no connection open. Ids start after
// first_id_after, so that suggestions follow the books the demo starts with,
// and are never given twice, even after a delete.
void create(const std::string &path, long long first_id_after);

// Every suggestion, oldest first.
std::vector<Suggestion> all();
std::optional<Suggestion> find(long long id);
size_t count();

// Adds a suggestion unless limit suggestions are stored already, in one
// statement, so that workers adding at the same moment never pass the limit.
// The new id, or nullopt when the limit was reached.
std::optional<long long> add_unless_full(const std::string &title, const std::string &author, size_t limit);

// False when there is no suggestion with that id.
bool remove(long long id);

}  // namespace store
