/*
 * Joins a fixed list of six books with the suggestions that store keeps and presents them as one
 * shelf. books() and find() turn stored rows into Book values on every call, so no suggestion is
 * cached here. Form text has to pass check_field before it goes to add, which does not check it
 * again and leaves the limit and the form key to store. open() comes before any call that reaches
 * store.
 */
#include "shelf.h"

#include "suggestion_store.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace shelf {
namespace {

constexpr int kJsonIndent = 2;
// Ids are database ids: 18 digits always fit.
constexpr size_t kMaxIdDigits = 18;
constexpr const char *kSuggestedYearText = "suggested";
constexpr const char *kSuggestedDescription =
    "<p>A visitor suggested this book through the form on the shelf. Its title and author are shown as "
    "they were typed, escaped by the templates.</p>";

Book seed(int id, std::string title, std::string author, int year, std::string description) {
    Book book;
    book.id = id;
    book.id_text = std::to_string(id);
    book.title = std::move(title);
    book.author = std::move(author);
    book.year = year;
    book.year_text = std::to_string(year);
    book.description = std::move(description);
    return book;
}

// The sixth title holds "<" and "&" on purpose: the templates escape it.
std::vector<Book> initial_books() {
    std::vector<Book> list;
    list.push_back(seed(1, "Pride and Prejudice", "Jane Austen", 1813,
                        "<p>Five sisters, one entailed estate and a great deal of <em>pride</em> on both "
                        "sides.</p>"));
    list.push_back(seed(2, "Moby-Dick", "Herman Melville", 1851,
                        "<p>A captain, a crew and a white whale that <em>will not</em> be caught.</p>"));
    list.push_back(seed(3, "Frankenstein", "Mary Shelley", 1818,
                        "<p>A young student builds a man from parts and learns what he <strong>owes</strong> "
                        "him.</p>"));
    list.push_back(seed(4, "Alice's Adventures in Wonderland", "Lewis Carroll", 1865,
                        "<p>A girl follows a white rabbit down a hole where <em>nothing</em> is as it "
                        "seems.</p>"));
    list.push_back(seed(5, "Dracula", "Bram Stoker", 1897,
                        "<p>Letters and diaries track a count who <em>never</em> casts a reflection.</p>"));
    list.push_back(seed(6, "Tags <b> & Entities: Markup for the Wary", "Ada Quill", 2024,
                        "<p>The title above holds a <code>&lt;</code> and an <code>&amp;</code>; the templates "
                        "escape it. This description is trusted markup, rendered with <code>|safe</code>.</p>"));
    return list;
}

// Built once, on the first call, and never changed after, so references into it stay valid while
// the site runs.
const std::vector<Book> &own_books() {
    static const std::vector<Book> list = initial_books();
    return list;
}

// year stays empty, which to_json writes as null, while the pages show year_text. The description
// is a fixed text because it is rendered unescaped: nothing a visitor typed may go into it.
Book suggested_book(const store::Suggestion &suggestion) {
    Book book;
    book.id = suggestion.id;
    book.id_text = std::to_string(suggestion.id);
    book.title = suggestion.title;
    book.author = suggestion.author;
    book.year_text = kSuggestedYearText;
    book.description = kSuggestedDescription;
    book.suggested = true;
    return book;
}

// The id a path names, when it is written as the shelf writes ids: digits
// without a leading zero, small enough for a database id.
std::optional<long long> parse_id(std::string_view id_text) {
    // Refuses "03" and "0", so an id has one spelling only. The length limit also keeps the sum
    // below from overflowing: eighteen nines are under the long long maximum of about 9.22e18.
    if (id_text.empty() || id_text.size() > kMaxIdDigits || id_text.front() == '0') return std::nullopt;
    long long id = 0;
    for (const char c : id_text) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + (c - '0');
    }
    return id;
}

bool is_own_book(long long id) {
    for (const Book &book : own_books()) {
        if (book.id == id) return true;
    }
    return false;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, which UTF-8
// writes as C2 80 to C2 9F): a title is one line of visible text. The text is
// valid UTF-8, so a C2 byte always has its continuation byte.
bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

}  // namespace

void open(const std::string &database_location) {
    // Passes 6, the id of the last fixed book. That is the highest of them only while
    // initial_books lists its ids in ascending order.
    store::open(database_location, own_books().back().id);
}

std::vector<Book> books() {
    std::vector<Book> list = own_books();
    for (Book &book : suggestions()) list.push_back(std::move(book));
    return list;
}

std::vector<Book> suggestions() {
    std::vector<Book> list;
    for (const store::Suggestion &suggestion : store::all()) list.push_back(suggested_book(suggestion));
    return list;
}

// Fixed books are matched by their text first, without asking store. Any other id has to parse
// before the lookup, so "abc" and "007" give nullopt without a query.
std::optional<Book> find(std::string_view id_text) {
    for (const Book &book : own_books()) {
        if (book.id_text == id_text) return book;
    }
    const std::optional<long long> id = parse_id(id_text);
    if (!id) return std::nullopt;
    const std::optional<store::Suggestion> suggestion = store::find(*id);
    if (!suggestion) return std::nullopt;
    return suggested_book(*suggestion);
}

// An early look only: another worker can take the last place after it, so add hands the limit to
// store again.
bool is_full() { return own_books().size() + store::count() >= kMaxBooks; }

std::string summary() {
    // Counted once, so the number and the sentence about a full shelf agree: 6 fixed and 1 stored
    // give "7 books on the shelf."
    const size_t count = own_books().size() + store::count();
    std::string text = std::to_string(count) + " books on the shelf.";
    if (count >= kMaxBooks) text += " The shelf is full.";
    return text;
}

FieldCheck check_field(const Field &field, FormTextStatus status, const char *text) {
    const std::string noun(field.noun);
    switch (status) {
    case FORM_TEXT_OK:
        break;
    case FORM_TEXT_INVALID_UTF8:
        return {"", "The " + noun + " is not valid UTF-8 text."};
    case FORM_TEXT_TOO_LONG:
        return {"", "The " + noun + " is longer than " + std::to_string(field.max_characters) + " characters."};
    default:  // absent, or a body that could not be read
        // Drops whatever came with such a status; the empty text then leads to "A book needs a
        // title."
        text = "";
        break;
    }
    const std::string_view value = text != nullptr ? text : "";
    if (value.empty()) return {"", "A book needs " + std::string(field.article) + " " + noun + "."};
    if (has_control_character(value))
        return {"", "The " + noun + " holds a control character (such as a line break or a tab)."};
    return {std::string(value), std::nullopt};
}

store::AddOutcome add(const std::string &title, const std::string &author, const std::string &form_key) {
    // The limit covers suggestions only: 100 - 6 leaves 94. The fixed list may not outgrow
    // kMaxBooks, since this unsigned subtraction would wrap to a huge limit.
    return store::add_unless_full(title, author, form_key, kMaxBooks - own_books().size()).outcome;
}

store::RemoveOutcome remove(std::string_view id_text, const std::string &form_key) {
    const std::optional<long long> id = parse_id(id_text);
    // A malformed id and a fixed book's id end here, before store sees the request.
    if (!id || is_own_book(*id)) return store::RemoveOutcome::missing;
    return store::remove(*id, form_key);
}

std::string to_json() {
    // The ordered type writes keys in the order they are set; plain json would sort them by name.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Book &book : books()) {
        nlohmann::ordered_json entry;
        entry["id"] = book.id;
        entry["title"] = book.title;
        entry["author"] = book.author;
        entry["year"] = book.year ? nlohmann::ordered_json(*book.year) : nlohmann::ordered_json(nullptr);
        entry["suggested"] = book.suggested;
        list.push_back(std::move(entry));
    }
    nlohmann::ordered_json document;
    document["books"] = std::move(list);
    // Every text on the shelf was checked as UTF-8; replace is a second guard.
    return document.dump(kJsonIndent, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace shelf
