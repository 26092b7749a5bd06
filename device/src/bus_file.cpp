// SPDX-License-Identifier: MIT
// Opening, sizing, initialising and mapping the file of a virtual bus.
#include "bus_file.h"
#include "descriptors.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbe::can::vbus {
namespace {

constexpr size_t kMaxNameLength = 64;

} // namespace

bool validBusName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool privateDirectory(const std::string& path, bool create, std::string& error) {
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

bool busDirectory(std::string& dir, std::string& error, bool create) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string ignored;
        if (privateDirectory(runtime, false, ignored)) {
            dir = std::string(runtime) + "/qbe2650-can";
            return !create || privateDirectory(dir, true, error);
        }
    }
    // The folder Qt and other toolkits fall back to, so that a console given it as
    // XDG_RUNTIME_DIR and a shell without the variable meet on the same buses.
    const std::string fallback = "/tmp/runtime-" + userName();
    dir = fallback + "/qbe2650-can";
    if (!create) return true;
    if (privateDirectory(fallback, true, error) && privateDirectory(dir, true, error)) return true;
    error += "; setting XDG_RUNTIME_DIR to a directory private to this user avoids it";
    return false;
}

namespace {

// when it fails.

std::string anotherLayout(const std::string& path) {
    return path + " has another layout (from another version of this library); remove it";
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
// of another size. A new file stays sparse: pages get storage only as nodes use them.
bool sizeBusFile(int fd, const std::string& path, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot inspect " + path + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_size == 0 && ::ftruncate(fd, sizeof(BusFile)) != 0) {
        error = "cannot size " + path + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_size != 0 && static_cast<size_t>(st.st_size) != sizeof(BusFile)) {
        error = anotherLayout(path);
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
// by a process that died here. The file was created sparse and reads as zeros, and no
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

// Opens the bus file (creating and initialising it when new) and maps it. On success
// sets fdOut to the open file, locked with flock(): the caller joins, then unlocks it.
BusFile* mapBusFile(const std::string& path, int& fdOut, std::string& error) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = openPrivateFile(path, error);
        if (fd < 0) return nullptr;
        if (!lockFile(fd, path, error)) {
            ::close(fd);
            return nullptr;
        }
        if (!stillAtPath(fd, path)) { // removed by the last node to leave: open it anew
            ::close(fd);
            continue;
        }
        BusFile* bus = sizeBusFile(fd, path, error) ? mapBus(fd, path, error) : nullptr;
        if (bus && bus->magic.load() == 0) initialiseBus(*bus);
        if (bus && !knownLayout(*bus)) {
            ::munmap(bus, sizeof(BusFile));
            bus = nullptr;
            error = anotherLayout(path);
        }
        if (!bus) {
            ::close(fd); // and with it the lock
            return nullptr;
        }
        fdOut = fd;
        return bus;
    }
    error = path + " keeps being removed while this process opens it";
    return nullptr;
}

} // namespace qbe::can::vbus
