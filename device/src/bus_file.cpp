// SPDX-License-Identifier: MIT
// Opening, sizing, initialising and mapping the file of a virtual bus.
#include "bus_file.h"
#include "bus_lock.h"
#include "descriptors.h"
#include "sigbus_guard.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbe::can::vbus {

bool validBusName(const std::string& name) {
    return facts::validBusName(name);
}

// A folder of this user's alone (made, with `create`, when missing); false with the
// reason in `error` otherwise.
static bool privateDirectory(const std::string& path, bool create, std::string& error) {
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create directory " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        error = "cannot use directory " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        error = "refusing to use " + path + ": not a directory private to this user (expected mode 0700)";
        return false;
    }
    return true;
}

namespace {

// This user's login name, or the user ID where the user has none.
std::string userName() {
    char buffer[4096];
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name &&
        validBusName(found->pw_name))
        return found->pw_name;
    return std::to_string(::getuid());
}

} // namespace

namespace {

// Why the runtime folder `path` is not one this library uses (empty when it is): the bus
// files go in a folder of this user's alone.
std::string refusalOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != ::getuid()) return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        return std::string("of mode ") + mode + ", open to other users (expected 700)";
    }
    return {};
}

} // namespace

bool busDirectory(std::string& dir, std::string& error, bool create, std::string* refused) {
    std::string note;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string why = refusalOf(runtime);
        if (why.empty()) {
            if (refused) refused->clear();
            dir = std::string(runtime) + "/qbe2650-can";
            return !create || privateDirectory(dir, true, error);
        }
        note = "XDG_RUNTIME_DIR=" + std::string(runtime) + " refused: " + why;
    }
    if (refused) *refused = note;
    // The folder Qt and other toolkits fall back to, so that a console given it as
    // XDG_RUNTIME_DIR and a shell without the variable meet on the same buses.
    const std::string fallback = "/tmp/runtime-" + userName();
    dir = fallback + "/qbe2650-can";
    if (!create) return true;
    if (privateDirectory(fallback, true, error) && privateDirectory(dir, true, error)) return true;
    if (!note.empty()) error += " (" + note + ")";
    error += "; setting XDG_RUNTIME_DIR to a directory private to this user avoids it";
    return false;
}

namespace {

std::string anotherLayout(const std::string& path) {
    return path + " has another layout (from another version of this library); remove it";
}

std::string cutShort(const std::string& path, off_t size) {
    return path + " is cut short (" + std::to_string(size) + " of " + std::to_string(sizeof(BusFile)) +
           " bytes; another program truncated it); remove it";
}

// Opens the bus file, creating it when new, and refuses one not private to this user.
int openPrivateFile(const std::string& path, std::string& error) {
    const int fd = aboveStandardStreams(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        error = "cannot inspect " + path + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        error = "refusing to use " + path + ": not a file private to this user (expected mode 0600)";
    else
        return fd;
    ::close(fd);
    return -1;
}

// With the file locked: gives a new (empty) file the size of a bus, and refuses a file
// of another size. The file's blocks are reserved (a new file made whole, an existing
// one's holes filled), so that no write through the mapping can fault for want of space
// on a full file system: an open there fails instead.
bool sizeBusFile(int fd, const std::string& path, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot inspect " + path + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_size == 0) {
        // No node is on a file of no size, so the fallback of a file system without
        // fallocate() (a byte written into each block) is safe here.
        int failed;
        while ((failed = ::posix_fallocate(fd, 0, sizeof(BusFile))) == EINTR) {
        }
        if (failed != 0) {
            error = "cannot size " + path + ": " + std::strerror(failed);
            return false;
        }
        return true;
    }
    if (static_cast<size_t>(st.st_size) < sizeof(BusFile)) {
        error = cutShort(path, st.st_size);
        return false;
    }
    if (static_cast<size_t>(st.st_size) != sizeof(BusFile)) {
        error = anotherLayout(path);
        return false;
    }
    // Made whole already (as this library makes them): nothing to reserve.
    if (static_cast<uint64_t>(st.st_blocks) * 512 >= sizeof(BusFile)) return true;
    // Another process may be on it: only the kernel's own reservation, which keeps what
    // the file holds (a file system without it keeps the file as it is).
    int reserved;
    while ((reserved = ::fallocate(fd, 0, 0, sizeof(BusFile))) != 0 && errno == EINTR) {
    }
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        error = "cannot reserve the blocks of " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

BusFile* mapBus(int fd, const std::string& path, std::string& error) {
    void* p = ::mmap(nullptr, sizeof(BusFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return static_cast<BusFile*>(p);
}

// With the file locked, on a bus whose magic is still 0: new, or left half-initialised
// by a process that died here. The file was created as zeros, and no
// node can have joined a bus without its magic, so only the header is written: the
// lock is cleared whatever it holds, and the magic goes last.
void initialiseBus(BusFile& bus) {
    bus.lockWord.store(0);
    bus.lockWaiters.store(0);
    bus.wakeWord.store(0);
    bus.layoutVersion = kLayoutVersion;
    bus.nodeCount = kNodes;
    bus.ringFrames = kRingFrames;
    bus.magic.store(kMagic);
}

bool knownLayout(const BusFile& bus) {
    return bus.magic.load() == kMagic && bus.layoutVersion == kLayoutVersion && bus.nodeCount == kNodes &&
           bus.ringFrames == kRingFrames;
}

// Takes flock() on the file, waiting at most kFileLockWait: it is held by a process that
// opens, joins or leaves the bus, for a moment unless that process waits for the bus
// lock (kJoinWait at most) or is starved or stopped.
bool lockFile(int fd, const std::string& path, std::string& error) {
    const auto giveUp = std::chrono::steady_clock::now() + kFileLockWait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
            error = path + " is held by another process that has not let go of it for " +
                    std::to_string(kFileLockWait.count()) + " ms (stopped, or starved?)";
            return false;
        }
        ::usleep(500);
    }
    return true;
}

// Whether the open file is still the one at `path` (the last node may have removed it).
bool stillAtPath(int fd, const std::string& path) {
    struct stat atPath {}, open {};
    return ::fstat(fd, &open) == 0 && open.st_nlink > 0 && ::stat(path.c_str(), &atPath) == 0 &&
           atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino;
}

} // namespace

namespace {

// The byte of the bus folder that the joiners of the bus at `path` mark: an offset made
// of the file's name (FNV-1a), within the positive offsets a lock takes.
off_t joinerByte(const std::string& path) {
    uint64_t hash = 1469598103934665603ull;
    for (char c : path.substr(path.rfind('/') + 1))
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<off_t>(hash >> 2);
}

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

bool lockJoinerByte(int dirFd, off_t at, short type, int command) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (::fcntl(dirFd, command, &fl) != 0) return false;
    return command != F_OFD_GETLK || fl.l_type == F_UNLCK;
}

} // namespace

int markJoining(const std::string& path, std::string& error) {
    const std::string dir = folderOf(path);
    const int fd = aboveStandardStreams(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0) {
        error = "cannot open " + dir + ": " + std::strerror(errno);
        return -1;
    }
    const off_t at = joinerByte(path);
    const auto giveUp = std::chrono::steady_clock::now() + kFileLockWait;
    // Only read locks are taken on these bytes, so this waits for nobody: EINTR at most.
    while (!lockJoinerByte(fd, at, F_RDLCK, F_OFD_SETLK)) {
        if ((errno != EINTR && errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= giveUp) {
            error = "cannot lock " + dir + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        ::usleep(500);
    }
    return fd;
}

bool othersJoining(const std::string& path, int joinerFd) {
    int fd = joinerFd;
    if (fd < 0) fd = aboveStandardStreams(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0) return true; // cannot tell: the file stays
    const bool joining = !lockJoinerByte(fd, joinerByte(path), F_WRLCK, F_OFD_GETLK);
    if (fd != joinerFd) ::close(fd);
    return joining;
}

#ifdef QBE_CAN_TEST_HOOKS
namespace {
std::atomic<void (*)(const char*)> g_beforeFirstTouch{nullptr};
}
void setBeforeFirstTouch(void (*hook)(const char* path)) {
    g_beforeFirstTouch.store(hook);
}
#endif

// Opens the bus file (creating and initialising it when new) and maps it. On success
// sets fdOut to the open file, locked with flock(): the caller joins, then unlocks it.
// The caller holds the joiner's mark (markJoining): a node that leaves meanwhile leaves
// the file where it is, so that a file removed under this open is rare (a leaver that
// looked just before the mark was taken) and the open is simply tried again.
BusFile* mapBusFile(const std::string& path, int joinerFd, int& fdOut, MappedBus*& guardOut, std::string& error) {
    const auto giveUp = std::chrono::steady_clock::now() + kFileLockWait;
    for (;;) {
        if (std::chrono::steady_clock::now() >= giveUp) break;
        const int fd = openPrivateFile(path, error);
        if (fd < 0) return nullptr;
        if (!lockFile(fd, path, error)) {
            ::close(fd);
            return nullptr;
        }
        if (!stillAtPath(fd, path)) { // removed by the last node to leave: open it anew
            ::close(fd);
            ::usleep(200);
            continue;
        }
        struct stat st {};
        const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0; // made by this open
        BusFile* bus = sizeBusFile(fd, path, error) ? mapBus(fd, path, error) : nullptr;
        // Watched before anything touches it: a file cut short under this open faults on
        // the first look, and the open fails as any call on such a bus does.
        MappedBus* guard = bus ? watchMapping(bus) : nullptr;
        if (bus && !guard) {
            ::munmap(bus, sizeof(BusFile));
            bus = nullptr;
            error = "cannot guard the mapping of " + path + " (no memory for its spare pages?)";
        }
#ifdef QBE_CAN_TEST_HOOKS
        if (auto hook = g_beforeFirstTouch.load(); hook && bus) hook(path.c_str());
#endif
        if (bus && bus->magic.load() == 0) initialiseBus(*bus);
        if (bus && (!knownLayout(*bus) || guard->lost.load())) {
            const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
            if (guard->lost.load() && static_cast<size_t>(size) >= sizeof(BusFile))
                error = "cannot use " + path + ": a page of it could not be had (a full file system?)";
            else if (guard->lost.load())
                error = cutShort(path, size);
            else
                error = anotherLayout(path);
            unwatchMapping(guard);
            ::munmap(bus, sizeof(BusFile));
            bus = nullptr;
        }
        if (!bus) {
            // A file that nobody had sized (this open made it, or one that failed as this
            // did) goes again, unless another process is joining it: no node can be on
            // it, and a refused open leaves nothing behind. The lock keeps leavers away.
            if (empty && !othersJoining(path, joinerFd)) ::unlink(path.c_str());
            ::close(fd); // and with it the lock
            return nullptr;
        }
        fdOut = fd;
        guardOut = guard;
        return bus;
    }
    error = path + " keeps being removed while this process opens it";
    return nullptr;
}

void removeBusFileIfLast(int fd, const std::string& path, int joinerFd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
    if (!othersJoining(path, joinerFd) && !anySlotHeld(fd) && stillAtPath(fd, path)) ::unlink(path.c_str());
    ::flock(fd, LOCK_UN);
}

bool busFileLive(const std::string& path) {
    const int fd = aboveStandardStreams(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd < 0) return false;
    struct stat st {};
    bool live = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        static_cast<size_t>(st.st_size) == sizeof(BusFile)) {
        live = anySlotHeld(fd);
        // The header says whether the file is of this layout (magic 0: half made).
        uint32_t header[2] = {};
        if (!live && ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
            (header[0] == 0 || (header[0] == kMagic && header[1] == kLayoutVersion)))
            removeBusFileIfLast(fd, path);
    }
    ::close(fd);
    return live;
}

} // namespace qbe::can::vbus
