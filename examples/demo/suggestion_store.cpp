/*
 * Forwards each call unchanged to the back end that open chose, so these functions throw
 * StorageError before open; limits, repeated keys and transactions are handled there.
 */
#include "suggestion_store.h"

namespace store {

std::vector<Suggestion> all() { return backend().all(); }

std::optional<Suggestion> find(long long id) { return backend().find(id); }

size_t count() { return backend().count(); }

AddResult add_unless_full(const std::string &title, const std::string &author, const std::string &form_key,
                          size_t limit) {
    return backend().add_unless_full(title, author, form_key, limit);
}

RemoveOutcome remove(long long id, const std::string &form_key) { return backend().remove(id, form_key); }

}  // namespace store
