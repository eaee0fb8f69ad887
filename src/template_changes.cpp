// Template change notices: one inotify instance per process, a watch on each
// kept file and on the directories on its way from "templates", and the
// reading of what the kernel tells, on the serving loop when it runs (its
// readiness set has the instance) or at a render otherwise.
//
// A file is watched before it is read, so any change after the read is told,
// however coarse the file's times are. The file's own watch sees it written
// in place (through any of its names), its attributes changed, and it moved
// or removed; its directory's watch sees its name removed, created or given
// to another file (an editor that saves by rename); a directory's own watch
// sees it moved or removed. Watches are never taken back one by one: a file
// keeps its watch until the cache is turned off or the file is gone, so they
// are bounded by the template files on disk.
//
// Where notices cannot be had the file is checked with stat, as before: no
// instance (inotify_init1 failing), a refused watch (the watch limit, ENOSPC),
// a symbolic link on the way (a change of its target's directory is not
// told), or a file system whose changes made by other machines give no
// notice (network and user-space file systems).
#include "template_changes.h"

#include "loop_watchers.h"

#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace parvel_template {
namespace {

// ---- Limits and masks ----------------------------------------------------------

// IN_MASK_ADD: a directory that is also named as a file (a render of
// "templates/folder") keeps the events it is watched for.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF | IN_MASK_ADD;
constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MOVE_SELF |
                                IN_DELETE_SELF | IN_ONLYDIR | IN_MASK_ADD;

// Reads of notices per wake of the loop: a file written without pause cannot
// hold the loop; the rest is read at the next round.
constexpr int kReadsPerWake = 16;
constexpr size_t kNoticeBufferBytes = 4096;

// File systems whose changes made elsewhere reach no inotify watch.
constexpr long kSilentFileSystems[] = {
    NFS_SUPER_MAGIC, SMB_SUPER_MAGIC, static_cast<long>(0xFF534D42) /* CIFS */,
    static_cast<long>(0xFE534D42) /* SMB2 */, FUSE_SUPER_MAGIC, V9FS_MAGIC,
    CEPH_SUPER_MAGIC, AFS_SUPER_MAGIC, CODA_SUPER_MAGIC, static_cast<long>(0x01161970) /* GFS2 */,
    static_cast<long>(0x7461636F) /* OCFS2 */,
};

// ---- The instance ------------------------------------------------------------------

struct Notices {
    int fd = -1;
    bool unavailable = false;  // the instance failed: files are checked with stat until the cache is off
    bool refusal_told = false;  // the one line about it, once each time the cache is turned on
    bool fork_handler_set = false;
};

Notices notices;

void tell_refusal(int error) noexcept {
    if (notices.refusal_told) return;
    notices.refusal_told = true;
    std::fprintf(stderr,
                 "[WARNING] watch_path: Template files are checked with stat: the kernel gives no change notices "
                 "(%s).\n",
                 std::strerror(error));
}

// Notices could not be read, or belong to another process: every watched
// file is suspect, and is checked with stat from now on.
void give_up_notices() noexcept {
    if (notices.fd >= 0) {
        parvel::unwatch_in_loop(notices.fd);
        close(notices.fd);
    }
    notices.fd = -1;
    notices.unavailable = true;
    on_change(-1, 0, "");
}

void read_changes() noexcept {
    alignas(inotify_event) char buffer[kNoticeBufferBytes];
    for (int reads = 0; reads < kReadsPerWake && notices.fd >= 0; ++reads) {
        const ssize_t got = read(notices.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) {
            give_up_notices();
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            const char *name = event->len > 0 ? event->name : "";
            on_change((event->mask & IN_Q_OVERFLOW) != 0 ? -1 : event->wd, event->mask, name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// A forked child shares the parent's instance, whose notices either may read
// first: it closes it (the loop's set is the parent's too, left alone) and
// starts one of its own.
void leave_parent_notices() noexcept {
    if (notices.fd >= 0) close(notices.fd);
    notices.fd = -1;
    on_change(-1, 0, "");
}

bool start_notices() noexcept {
    if (notices.fd >= 0) return true;
    if (notices.unavailable) return false;
    if (!notices.fork_handler_set) {
        notices.fork_handler_set = pthread_atfork(nullptr, nullptr, leave_parent_notices) == 0;
    }
    notices.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notices.fd < 0) {
        notices.unavailable = true;
        tell_refusal(errno);
        return false;
    }
    parvel::watch_in_loop(notices.fd, read_changes);
    return true;
}

// The path names its file without a symbolic link on the way from the
// working directory: its real path is the working directory and the path.
bool reached_without_links(const char *path) noexcept {
    char real[PATH_MAX];
    char cwd[PATH_MAX];
    if (realpath(path, real) == nullptr || getcwd(cwd, sizeof cwd) == nullptr) return false;
    const std::string_view resolved = real;
    std::string_view dir = cwd;
    if (dir == "/") dir = {};
    return resolved.size() > dir.size() && resolved.starts_with(dir) && resolved[dir.size()] == '/' &&
           resolved.substr(dir.size() + 1) == path;
}

bool gives_notices(const char *path) noexcept {
    struct statfs fs {};
    if (statfs(path, &fs) != 0) return false;
    for (const long silent : kSilentFileSystems) {
        if (static_cast<long>(fs.f_type) == silent) return false;
    }
    return true;
}

// A watch for path; -1 when refused (a path that is gone is refused silently:
// its read gives the lines).
int add_watch(const char *path, uint32_t mask) noexcept {
    const int wd = inotify_add_watch(notices.fd, path, mask);
    if (wd < 0 && (errno == ENOSPC || errno == ENOMEM)) tell_refusal(errno);
    return wd;
}

}  // namespace

bool watch_path(const char *path, PathWatches &watches) noexcept {
    watches = PathWatches{-1, {}, 0};
    if (!start_notices() || !reached_without_links(path) || !gives_notices(path)) return false;
    char prefix[PATH_MAX];
    const size_t length = std::strlen(path);
    if (length >= sizeof prefix) return false;
    for (size_t i = 0; i < length; ++i) {
        if (path[i] != '/') continue;
        if (watches.dir_count == kWatchedDirs) return false;
        std::memcpy(prefix, path, i);
        prefix[i] = '\0';
        const int wd = add_watch(prefix, kDirEvents);
        if (wd < 0) return false;
        watches.dirs[watches.dir_count++] = wd;
    }
    watches.file = add_watch(path, kFileEvents);
    return watches.file >= 0 && watches.dir_count > 0;
}

void read_changes_unless_loop_reads() noexcept {
    if (notices.fd >= 0 && !parvel::read_by_loop(notices.fd)) read_changes();
}

void stop_watching() noexcept {
    if (notices.fd >= 0) {
        parvel::unwatch_in_loop(notices.fd);
        close(notices.fd);
    }
    notices.fd = -1;
    notices.unavailable = false;
    notices.refusal_told = false;
}

}  // namespace parvel_template
