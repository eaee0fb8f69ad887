// The template cache: template files kept between renders, scanned into
// their pieces, while parvel_set_template_cache has it on. The renderer asks
// the cache for a file; the cache checks what it holds and has the renderer
// read and scan a file afresh. Internal to the library (C++ only).
#ifndef PARVEL_TEMPLATE_CACHE_H
#define PARVEL_TEMPLATE_CACHE_H

#include <sys/stat.h>

#include <ctime>

namespace parvel_template {

// A template file as it was read: a later look at the path that differs in
// any of these finds a changed file, or another file in its place.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
};

FileIdentity identity_of(const struct stat &st) noexcept;
bool same_identity(const FileIdentity &a, const FileIdentity &b) noexcept;

// ---- Provided by the renderer (template.cpp) ----------------------------------

// A template file's text and, once scanned, its pieces. Shared by the cache
// and the renders that walk it; released when its last holder lets it go.
struct CompiledTemplate;

void hold_compiled(CompiledTemplate *compiled) noexcept;
void release_compiled(CompiledTemplate *compiled) noexcept;

enum class ReadResult {
    kRead,     // the text is held once for the caller
    kFailed,   // the file could not be read: the lines of an uncached read are written
    kUncached  // no room for the template's record: read the file as without the cache
};

// Reads the file at path with the calls and lines of an uncached read.
ReadResult read_compiled(const char *path, FileIdentity &identity, CompiledTemplate *&compiled) noexcept;

// Scans the text into its pieces, so that renders walk them instead of the
// text; when memory runs out the template keeps only its text, which renders
// the same. Writes no line.
void scan_into_pieces(CompiledTemplate *compiled) noexcept;

// ---- Provided by the cache (template_cache.cpp) -------------------------------

bool template_cache_on() noexcept;

// Begins a top-level render (of a file, or of a text in memory) while the
// cache is on: checking on every render, each file the render uses is
// looked at once within it, however often it is included.
void begin_cached_render() noexcept;

// The template at path, held for the caller, who releases it with
// release_compiled: the one the cache holds when it passes its check, else
// the file read afresh (and kept). kFailed and kUncached as for read_compiled.
ReadResult hold_template(const char *path, CompiledTemplate *&compiled) noexcept;

}  // namespace parvel_template

#endif  // PARVEL_TEMPLATE_CACHE_H
