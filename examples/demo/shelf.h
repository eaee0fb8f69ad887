// The bookshelf itself: the six books the demo starts with and the ones that
// visitors suggest, held in the memory of the process that serves them (each
// worker has a shelf of its own, and a restart forgets every suggestion).
#pragma once

#include <parvel.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shelf {

// The shelf is listed in one template array, which holds at most
// MAX_ARRAY_ITEMS rows.
constexpr size_t kMaxBooks = MAX_ARRAY_ITEMS;

// A form field of a suggestion. Limits are in characters: at four bytes for
// the widest UTF-8 character they keep every field within the 255 bytes a
// template string holds.
struct Field {
    std::string_view noun;     // as the messages name it
    std::string_view article;  // "a" or "an"
    size_t max_characters;
};
constexpr size_t kTemplateStringBytes = 255;
constexpr Field kTitle{"title", "a", 60};
constexpr Field kAuthor{"author", "an", 60};
static_assert(kTitle.max_characters * 4 <= kTemplateStringBytes);
static_assert(kAuthor.max_characters * 4 <= kTemplateStringBytes);

struct Book {
    int id = 0;
    std::string id_text;
    std::string title;
    std::string author;
    std::optional<int> year;  // none for a suggested book
    std::string year_text;    // the year, or "suggested"
    std::string description;  // trusted markup, rendered with |safe
    bool suggested = false;
};

const std::vector<Book> &books();
const Book *find(std::string_view id_text);
bool is_full();

// A submitted field without its surrounding blanks when it is acceptable:
// 1 to max_characters characters of UTF-8 text without control characters.
// Otherwise the sentence that tells the visitor what is wrong; a missing
// field (nullopt) reads like an empty one.
struct FieldCheck {
    std::string value;
    std::optional<std::string> problem;
};
FieldCheck check_field(const Field &field, std::optional<std::string_view> text);

// Adds a checked suggestion; nullptr when the shelf is full.
const Book *add(std::string title, std::string author);

// The shelf as JSON: {"books": [{"id", "title", "author", "year", "suggested"}, ...]}.
std::string to_json();

}  // namespace shelf
