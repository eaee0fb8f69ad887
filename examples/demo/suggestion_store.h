// The visitors' suggestions in the demo's database (store.h chooses the back
// end), shared by every worker process and every host on the same database,
// and kept across restarts.
#pragma once

#include "store.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace store {

// Every suggestion, oldest first.
std::vector<Suggestion> all();
std::optional<Suggestion> find(long long id);
size_t count();

// Adds a suggestion unless limit suggestions are stored already; form_key
// (empty for none) makes a form sent again find its first row instead.
AddResult add_unless_full(const std::string &title, const std::string &author, const std::string &form_key,
                          size_t limit);

RemoveOutcome remove(long long id, const std::string &form_key);

}  // namespace store
