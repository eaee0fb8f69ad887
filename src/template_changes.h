// Change notices for the template cache: the kernel tells which kept files
// changed (inotify), so a check of a watched file costs no system call.
// Internal to the library (C++ only).
#ifndef PARVEL_TEMPLATE_CHANGES_H
#define PARVEL_TEMPLATE_CHANGES_H

#include <cstdint>

namespace parvel_template {

// The directories between the working directory and a file that are watched
// for it; a file deeper than this is checked with stat.
constexpr int kWatchedDirs = 8;

// The watches of one file: its own, and those of "templates" and each
// directory below it down to the file's own (the last one).
struct PathWatches {
    int file;
    int dirs[kWatchedDirs];
    int dir_count;
};

// ---- Provided by the notices (template_changes.cpp) -------------------------

// Watches the file at path and its directories, before it is read: a change
// from then on is told. False when it cannot be watched (no notices to be
// had, a refused watch, a symbolic link on the way, a file system whose
// changes made elsewhere give no notice): then it is checked with stat.
bool watch_path(const char *path, PathWatches &watches) noexcept;

// Reads the notices that have arrived, unless the serving loop reads them
// when they arrive; writes no line and never waits.
void read_changes_unless_loop_reads() noexcept;

// Closes the notices and every watch (the cache is turned off).
void stop_watching() noexcept;

// ---- Provided by the cache (template_cache.cpp) -------------------------------

// A notice for watch wd: mask as the kernel gives it and name the entry of a
// watched directory it is about ("" for the directory itself). A wd of -1
// tells that notices may have been lost: every watched file is suspect.
void on_change(int wd, uint32_t mask, const char *name) noexcept;

}  // namespace parvel_template

#endif  // PARVEL_TEMPLATE_CHANGES_H
