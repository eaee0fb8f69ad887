// Template cache: which template files are kept, when a kept file is looked
// at again, and the setting that turns it on (parvel_set_template_cache).
//
// A slot holds a file's path, what the file was when it was read and the
// compiled template made from it. Before a render uses a slot it is checked
// (on every render, or once per check interval): a watched file (see
// template_changes.cpp) passes unless a change notice about it has arrived,
// with no system call; any other is looked at with stat(), and any
// difference from what was read fails it. A file that fails has it read
// afresh through the uncached read, whose lines report a file that is gone
// or unreadable. The
// table is fixed in size; a new file beyond it takes the slot used longest
// ago. A render holds what it walks, so a slot dropped during a render (by an
// include that changed, or that needed the room) stays alive until that
// render lets it go.
#include "parvel.h"
#include "template_cache.h"
#include "template_changes.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace parvel_template {
namespace {

// ---- Limits and tunables ---------------------------------------------------

constexpr int kSlots = PARVEL_TEMPLATE_CACHE_FILES;
constexpr size_t kPathSize = 256;  // "templates/" and the name, as the renderer cuts it

// A longer file is read on every render, as without the cache.
constexpr off_t kMaxKeptFileBytes = 256 * 1024;

// File times come from a clock that moves in ticks (and some file systems
// keep whole seconds), so a file written again within the tick of the
// previous write keeps its times. A file checked with stat that was modified
// less than this before it was read is therefore read again at each check,
// until a read finds it older. A watched file needs no such wait: its watch
// is in place before it is read, and a write tells whatever its times say.
constexpr long long kSettleNs = 2'000'000'000;

constexpr long long kNsPerMs = 1'000'000;
constexpr long long kNsPerSecond = 1'000'000'000;

// ---- The table -------------------------------------------------------------

struct Slot {
    char path[kPathSize];
    uint64_t hash;
    FileIdentity identity;
    bool settled;                   // modified at least kSettleNs before it was read
    bool watched;                   // told of its changes: checked without stat
    bool changed;                   // a notice about it arrived since it was read
    PathWatches watches;
    long long checked_ns;           // monotonic time of the last look at the file
    unsigned long long checked_in;  // the render of the last look
    unsigned long long used;        // the use count when a render last took it
    CompiledTemplate *compiled;
};

struct Cache {
    bool on = false;
    long long check_interval_ns = 0;
    unsigned long long uses = 0;
    unsigned long long renders = 0;  // top-level renders begun
    unsigned long long notices_read_in = 0;  // the render that last read the change notices
    int count = 0;
    Slot slots[kSlots];
};

Cache cache;

uint64_t hash_path(const char *path) noexcept {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char *p = path; *p; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    return hash;
}

long long clock_ns(clockid_t clock) noexcept {
    timespec now {};
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

long long ns_of(const timespec &t) noexcept { return static_cast<long long>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

Slot *find_slot(const char *path, uint64_t hash) noexcept {
    for (int i = 0; i < cache.count; ++i) {
        Slot &slot = cache.slots[i];
        if (slot.hash == hash && std::strcmp(slot.path, path) == 0) return &slot;
    }
    return nullptr;
}

// The slot's template is let go (a render that holds it keeps it alive) and
// the last slot takes its place.
void drop_slot(Slot *slot) noexcept {
    release_compiled(slot->compiled);
    Slot &last = cache.slots[cache.count - 1];
    if (slot != &last) *slot = last;
    --cache.count;
}

void drop_every_slot() noexcept {
    while (cache.count > 0) drop_slot(&cache.slots[cache.count - 1]);
}

// A free slot, made by dropping the one used longest ago when the table is full.
Slot *free_slot() noexcept {
    if (cache.count == kSlots) {
        Slot *oldest = &cache.slots[0];
        for (int i = 1; i < kSlots; ++i) {
            if (cache.slots[i].used < oldest->used) oldest = &cache.slots[i];
        }
        drop_slot(oldest);
    }
    return &cache.slots[cache.count++];
}

// Checking on every render, a file included many times in one render is
// looked at once.
bool check_due(const Slot &slot) noexcept {
    if (cache.check_interval_ns == 0) return slot.checked_in != cache.renders;
    return clock_ns(CLOCK_MONOTONIC) - slot.checked_ns >= cache.check_interval_ns;
}

void note_check(Slot &slot) noexcept {
    slot.checked_in = cache.renders;
    if (cache.check_interval_ns != 0) slot.checked_ns = clock_ns(CLOCK_MONOTONIC);
}

// Whether the file at the slot's path is still the one that was read; the
// look counts as the slot's check.
// Outside a serving loop the notices are read at the first check of a
// render that is due, so a render whose checks are not due makes no call.
void read_notices_once_in_render() noexcept {
    if (cache.notices_read_in == cache.renders) return;
    cache.notices_read_in = cache.renders;
    read_changes_unless_loop_reads();
}

bool still_the_same(Slot &slot) noexcept {
    if (slot.watched) {
        read_notices_once_in_render();
        if (slot.changed) return false;
        note_check(slot);
        return true;
    }
    if (!slot.settled) return false;
    struct stat st {};
    if (stat(slot.path, &st) != 0) return false;
    if (!same_identity(identity_of(st), slot.identity)) return false;
    note_check(slot);
    return true;
}

CompiledTemplate *take(Slot &slot) noexcept {
    slot.used = ++cache.uses;
    hold_compiled(slot.compiled);
    return slot.compiled;
}

void keep(const char *path, uint64_t hash, const FileIdentity &identity, long long read_at_ns, bool watched,
          const PathWatches &watches, CompiledTemplate *compiled) noexcept {
    Slot *slot = free_slot();
    std::memcpy(slot->path, path, std::strlen(path) + 1);
    slot->hash = hash;
    slot->identity = identity;
    slot->settled = read_at_ns - ns_of(identity.modified) >= kSettleNs;
    slot->watched = watched;
    slot->changed = false;
    slot->watches = watches;
    note_check(*slot);
    slot->compiled = compiled;
    hold_compiled(compiled);
    slot->used = ++cache.uses;
}

const char *last_name_of(const char *path) noexcept {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Whether a notice for wd about the entry name concerns the slot's file: any
// notice on the file's own watch; on a directory's, one about the directory
// itself, or in the file's own directory one about the file's name.
bool concerns(const Slot &slot, int wd, const char *name) noexcept {
    if (slot.watches.file == wd) return true;
    const int last = slot.watches.dir_count - 1;
    for (int i = 0; i <= last; ++i) {
        if (slot.watches.dirs[i] != wd) continue;
        if (*name == '\0') return true;
        if (i == last && std::strcmp(name, last_name_of(slot.path)) == 0) return true;
    }
    return false;
}

}  // namespace

void on_change(int wd, uint32_t mask, const char *name) noexcept {
    (void)mask;  // every notice a watch asks for is a change
    for (int i = 0; i < cache.count; ++i) {
        Slot &slot = cache.slots[i];
        if (slot.watched && (wd < 0 || concerns(slot, wd, name))) slot.changed = true;
    }
}

FileIdentity identity_of(const struct stat &st) noexcept {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_identity(const FileIdentity &a, const FileIdentity &b) noexcept {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

bool template_cache_on() noexcept { return cache.on; }

void begin_cached_render() noexcept { ++cache.renders; }

ReadResult hold_template(const char *path, CompiledTemplate *&compiled) noexcept {
    const uint64_t hash = hash_path(path);
    if (Slot *slot = find_slot(path, hash)) {
        if (!check_due(*slot) || still_the_same(*slot)) {
            compiled = take(*slot);
            return ReadResult::kRead;
        }
        drop_slot(slot);
    }
    // Both taken before the read: a change after this instant is told, and
    // shows in the file's times.
    // Notices from before the watch are about what the read will find.
    read_changes_unless_loop_reads();
    cache.notices_read_in = cache.renders;
    PathWatches watches {};
    const bool watched = watch_path(path, watches);
    const long long read_at_ns = clock_ns(CLOCK_REALTIME);
    FileIdentity identity {};
    const ReadResult result = read_compiled(path, identity, compiled);
    if (result != ReadResult::kRead || identity.size > kMaxKeptFileBytes) return result;
    scan_into_pieces(compiled);
    keep(path, hash, identity, read_at_ns, watched, watches, compiled);
    return result;
}

}  // namespace parvel_template

extern "C" {

void parvel_set_template_cache(bool enabled, int check_interval_ms) {
    using parvel_template::cache;
    if (check_interval_ms < 0) {
        std::fprintf(stderr,
                     "[ERROR] parvel_set_template_cache: Refused check interval %d ms: not 0 or more.\n",
                     check_interval_ms);
        return;
    }
    cache.check_interval_ns = static_cast<long long>(check_interval_ms) * parvel_template::kNsPerMs;
    if (!enabled) {
        parvel_template::drop_every_slot();
        parvel_template::stop_watching();
    }
    cache.on = enabled;
}

}  // extern "C"
