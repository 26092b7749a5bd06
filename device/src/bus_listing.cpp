// SPDX-License-Identifier: MIT
// The virtual buses as callers ask about them without joining one: the rule for a bus
// name, the folder of this process's bus files, and which of them have a live node (a
// node holds the byte of its slot for as long as its process lives: bus_lock.h). Looking
// removes the files that only dead processes held.
#include "backend.h"
#include "bus_file.h"
#include "descriptors.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace qbe::can {

bool checkVirtualBusName(const std::string& busName, std::string& error) {
    if (vbus::validBusName(busName)) return true;
    error = std::string("the virtual bus name is not valid (") + facts::kBusNameRule + ")";
    return false;
}

bool virtualBusFolder(std::string& folder, std::string& error, std::string* refused) {
    return vbus::busDirectory(folder, error, false, refused);
}

std::vector<std::string> liveVirtualBuses(const std::string& folder) {
    std::vector<std::string> names;
    const int fd = aboveStandardStreams(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return names;
    }
    constexpr std::string_view kSuffix = ".bus";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (file.size() <= kSuffix.size() || file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        const std::string name = file.substr(0, file.size() - kSuffix.size());
        if (vbus::validBusName(name) && vbus::busFileLive(folder + "/" + file)) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace qbe::can
