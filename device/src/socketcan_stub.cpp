// Stand-in for the SocketCAN backend in builds that do not have it yet: no interface
// exists and opening one fails with a line that says so.
#include "backend.h"

namespace qbe::can {

std::unique_ptr<Backend> openSocketCan(const std::string& interfaceName, std::string& error) {
    error = "SocketCAN interface '" + interfaceName + "' cannot be used: this build has no SocketCAN support";
    return nullptr;
}

bool socketCanInterfaceExists(const std::string&) {
    return false;
}

} // namespace qbe::can
