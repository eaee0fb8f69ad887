// Missing keys rendered as empty text: a form whose fields are not all set
// shows empty inputs instead of the tags, and the log says once per template
// and key what was missing, not once per render. The pairs already reported
// live in a fixed table of hashed texts; a full table forgets them all, so
// memory stays bounded and a missing key is reported again after a while.
#include "template_missing.h"

#include "parvel.h"
#include "parvel_log_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kRememberedPairs = PARVEL_TEMPLATE_MISSING_KEYS;
// Open addressing at most half full keeps the probes short.
constexpr size_t kTableSlots = 2 * kRememberedPairs;
static_assert((kTableSlots & (kTableSlots - 1)) == 0, "the probe wraps with a mask");

constexpr int kNoIndex = -1;
// "[", an int's sign and digits, "]" and the terminator.
constexpr size_t kIndexTextSize = 16;

constexpr uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// One pair already reported: the template's name, a NUL, then the key.
struct Remembered {
    uint64_t hash;
    char *pair;  // null: a free slot
    size_t length;
};

bool missing_empty = false;
Remembered table[kTableSlots];
size_t remembered = 0;

uint64_t hash_bytes(uint64_t hash, std::string_view bytes) noexcept {
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
    return hash;
}

void forget_all() noexcept {
    for (Remembered &slot : table) {
        std::free(slot.pair);
        slot = {};
    }
    remembered = 0;
}

// The key of a pair: the tag's key, then "[i]" for an item past the end.
struct PairKey {
    std::string_view key;
    std::string_view index;
};

// An empty view may hold no pointer, which memcmp and memcpy must not see.
bool stored_as(const char *at, std::string_view part) noexcept {
    return part.empty() || std::memcmp(at, part.data(), part.size()) == 0;
}
char *store(char *at, std::string_view part) noexcept {
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    return at + part.size();
}

bool same_pair(const Remembered &slot, std::string_view name, const PairKey &key) noexcept {
    const char *at = slot.pair;
    if (!stored_as(at, name)) return false;
    at += name.size() + 1;
    return stored_as(at, key.key) && stored_as(at + key.key.size(), key.index);
}

// True the first time the pair (name, key) is seen. When memory runs out
// the pair is not remembered, and it is reported again next time.
bool first_sighting(std::string_view name, const PairKey &key) noexcept {
    const uint64_t hash =
        hash_bytes(hash_bytes(hash_bytes(hash_bytes(kFnvOffset, name), std::string_view("", 1)), key.key), key.index);
    const size_t length = name.size() + 1 + key.key.size() + key.index.size();
    size_t i = hash & (kTableSlots - 1);
    for (; table[i].pair; i = (i + 1) & (kTableSlots - 1)) {
        if (table[i].hash == hash && table[i].length == length && same_pair(table[i], name, key)) return false;
    }
    if (remembered == kRememberedPairs) {
        forget_all();
        i = hash & (kTableSlots - 1);
    }
    char *pair = static_cast<char *>(std::malloc(length));
    if (!pair) return true;
    char *at = store(pair, name);
    *at++ = '\0';
    store(store(at, key.key), key.index);
    table[i] = {hash, pair, length};
    ++remembered;
    return true;
}

}  // namespace

namespace parvel_template {

bool missing_keys_empty() noexcept { return missing_empty; }

void note_missing_key(std::string_view template_name, std::string_view key, int index) noexcept {
    // An item past the end is named with its index: "rows[7]".
    char index_text[kIndexTextSize] = "";
    if (index != kNoIndex) std::snprintf(index_text, sizeof index_text, "[%d]", index);
    const PairKey pair{key, index_text};
    if (!first_sighting(template_name, pair)) return;
    const parvel::LogText shown_key(key);
    const parvel::LogText shown_name(template_name);
    std::fprintf(stderr,
                 "[WARNING] render_template_segment: Key '%.*s%s' not found in context of '%.*s'. Rendering it "
                 "as empty text.\n",
                 shown_key.length(), shown_key.data(), index_text, shown_name.length(), shown_name.data());
}

}  // namespace parvel_template

extern "C" void parvel_set_template_missing_empty(bool enabled) {
    missing_empty = enabled;
    if (!enabled) forget_all();
}
