// The bookshelf itself: the six books the demo starts with, written here, and
// the ones that visitors suggest, kept in the demo's database
// (suggestion_store.h) that every worker and host shares and that a restart
// keeps.
#pragma once

#include "store.h"

#include <parvel.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shelf {

// A shelf that one page lists comfortably: the suggestions stop here.
constexpr size_t kMaxBooks = 100;

// A form field of a suggestion. Limits are in characters: at four bytes for
// the widest UTF-8 character they keep every field within the 255 bytes a
// template string holds.
struct Field {
    const char *name;          // the form field
    std::string_view noun;     // as the messages name it
    std::string_view article;  // "a" or "an"
    long max_characters;
};
constexpr size_t kTemplateStringBytes = 255;
constexpr Field kTitle{"title", "title", "a", 60};
constexpr Field kAuthor{"author", "author", "an", 60};
static_assert(static_cast<size_t>(kTitle.max_characters) * 4 <= kTemplateStringBytes);
static_assert(static_cast<size_t>(kAuthor.max_characters) * 4 <= kTemplateStringBytes);

struct Book {
    long long id = 0;
    std::string id_text;
    std::string title;
    std::string author;
    std::optional<int> year;  // none for a suggested book
    std::string year_text;    // the year, or "suggested"
    std::string description;  // trusted markup, rendered with |safe
    bool suggested = false;
};

// Opens the shelf's database (an SQLite file, created when missing, or a
// PostgreSQL URI) and applies its migrations; call it before the workers
// fork. Every call below may throw store::StorageError.
void open(const std::string &database_location);

// The demo's own books, then the suggestions, oldest first.
std::vector<Book> books();
std::vector<Book> suggestions();
// The book whose id is written exactly so ("3", not "03").
std::optional<Book> find(std::string_view id_text);
bool is_full();
std::string summary();  // "7 books on the shelf." and whether it is full

// A submitted field as get_form_text read it (trimmed, checked as UTF-8 and
// bounded to field.max_characters): its text when it is acceptable, 1 or
// more characters without control characters. Otherwise the sentence that
// tells the visitor what is wrong; a missing field reads like an empty one.
struct FieldCheck {
    std::string value;
    std::optional<std::string> problem;
};
FieldCheck check_field(const Field &field, FormTextStatus status, const char *text);

// Adds a checked suggestion, once per form_key ("" for a form without one).
store::AddOutcome add(const std::string &title, const std::string &author, const std::string &form_key);

// Removes a suggested book, once per form_key; missing when id_text names
// none (the demo's own books stay).
store::RemoveOutcome remove(std::string_view id_text, const std::string &form_key);

// The shelf as JSON: {"books": [{"id", "title", "author", "year", "suggested"}, ...]}.
std::string to_json();

}  // namespace shelf
