// SPDX-License-Identifier: MIT
// The virtual buses as callers ask about them without joining one: the rule for a bus
// name, the folder of this process's bus files, and which of them have a live node.
#include "backend.h"
#include "bus_file.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbe::can {

bool checkVirtualBusName(const std::string& busName, std::string& error) {
    if (vbus::validBusName(busName)) return true;
    error = std::string("the virtual bus name is not valid (") + facts::kBusNameRule + ")";
    return false;
}

bool virtualBusFolder(std::string& folder, std::string& error) {
    return vbus::busDirectory(folder, error, false);
}

namespace {

// Whether a node holds its slot in the bus file at `path`: a node holds the byte of its
// slot with an open-file-description lock for as long as its process lives (bus_lock.h).
// The file is only looked at: opened read-only, with no lock taken.
bool hasLiveNode(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool live = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        static_cast<size_t>(st.st_size) == sizeof(vbus::BusFile)) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = vbus::kNodes;
        live = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    }
    ::close(fd);
    return live;
}

} // namespace

std::vector<std::string> liveVirtualBuses(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    constexpr std::string_view kSuffix = ".bus";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (file.size() <= kSuffix.size() || file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        const std::string name = file.substr(0, file.size() - kSuffix.size());
        if (vbus::validBusName(name) && hasLiveNode(folder + "/" + file)) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace qbe::can
