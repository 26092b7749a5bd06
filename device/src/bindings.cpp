// SPDX-License-Identifier: MIT
// A binding resolved: the environment variables of the classic ports, the forms of a
// binding (virtual, virtual:NAME, socketcan:IFNAME, socketcand://..., an interface
// name, 4 or 6), what CAN_PORT_INFO says of a resolved bus, and the open of its backend.
#include "ports.h"
#include "socketcand_backend.h"

#include <cstdlib>
#include <cstring>

namespace qbe::can {
namespace {

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

const char* variableOf(int32_t port) {
    return port == CAN_PORT_1 ? "QBE2650_CAN_PORT4" : "QBE2650_CAN_PORT6";
}

} // namespace

// "QBE2650_CAN_PORT4=virtual:x" or "QBE2650_CAN_PORT4 unset", for the line written at connect.
std::string binding(int32_t port) {
    const char* variable = variableOf(port);
    const char* raw = std::getenv(variable);
    return raw ? std::string(variable) + "=" + shown(raw) : std::string(variable) + " unset";
}

namespace {

// Resolves a value of QBE2650_CAN_PORT4/6 or a binding without the port numbers. On
// failure sets `error` to the reason: for a text of none of the known forms, "`what`
// must be `forms`".
bool resolveValue(const std::string& value, const std::string& what, const char* forms, Resolved& out,
                  std::string& error) {
    if (value == "virtual" || value == "virtual?ideal" || value == "virtual?wire") {
        out = {CAN_KIND_VIRTUAL, "default" + value.substr(7)};
        splitVirtualKind(out.name, out.virtualKind);
        return true;
    }
    if (startsWith(value, "virtual:")) {
        out = {CAN_KIND_VIRTUAL, value.substr(8)};
        splitVirtualKind(out.name, out.virtualKind);
        return checkVirtualBusName(out.name, error);
    }
    if (startsWith(value, kSocketcandPrefix)) {
        out = {CAN_KIND_SOCKETCAND, value.substr(std::strlen(kSocketcandPrefix))};
        return checkSocketcandAddress(out.name, error);
    }
    if (startsWith(value, "socketcan:") && value.size() > 10) {
        out = {CAN_KIND_SOCKETCAN, value.substr(10)};
        return checkInterfaceName(out.name, error);
    }
    // A bare interface name, as the SocketCAN tools take it.
    if (!value.empty() && value.find(':') == std::string::npos) {
        out = {CAN_KIND_SOCKETCAN, value};
        return checkInterfaceName(out.name, error);
    }
    error = what + " must be " + forms;
    return false;
}

// Resolves what serves `port` according to its environment variable.
bool resolvePort(int32_t port, Resolved& out, std::string& error) {
    const char* variable = variableOf(port);
    const char* raw = std::getenv(variable);
    if (!raw) {
        // Unset: the adapter's own interface when the machine has it, the virtual bus otherwise.
        const std::string ifname = port == CAN_PORT_1 ? "can0" : "can1";
        if (socketCanInterfaceExists(ifname))
            out = {CAN_KIND_SOCKETCAN, ifname};
        else
            out = {CAN_KIND_VIRTUAL, "default"};
        return true;
    }
    return resolveValue(raw, variable, "virtual, virtual:NAME, socketcan:IFNAME, socketcand://HOST[:PORT]/BUS or an interface name", out, error);
}

} // namespace

// Resolves a binding or a port number ("4", "6").
bool resolveNamed(const std::string& name, Resolved& out, std::string& error) {
    if (name == "4" || name == "6") return resolvePort(name == "4" ? CAN_PORT_1 : CAN_PORT_2, out, error);
    return resolveValue(name, "the binding", "virtual, virtual:NAME, socketcan:IFNAME, socketcand://HOST[:PORT]/BUS, an interface name, 4 or 6", out,
                        error);
}

// Fills a CAN_PORT_INFO from what a binding resolved to; false when a text does not fit.
bool fillInfo(const Resolved& r, uint32_t bitRate, CAN_PORT_INFO& info, std::string& error) {
    std::memset(&info, 0, sizeof info);
    info.Kind = r.kind;
    info.BitRate = bitRate;
    const std::string binding = (r.kind == CAN_KIND_VIRTUAL     ? "virtual:"
                                 : r.kind == CAN_KIND_SOCKETCAND ? kSocketcandPrefix
                                                                 : "socketcan:") +
                                r.name + virtualKindSuffix(r.virtualKind);
    std::string folder;
    if (r.kind == CAN_KIND_VIRTUAL && !virtualBusFolder(folder, error)) return false;
    if (binding.size() >= sizeof info.Binding || r.name.size() >= sizeof info.Name ||
        folder.size() >= sizeof info.Folder) {
        error = "the folder of the virtual buses has a path too long to report";
        return false;
    }
    std::memcpy(info.Binding, binding.c_str(), binding.size() + 1);
    std::memcpy(info.Name, r.name.c_str(), r.name.size() + 1);
    std::memcpy(info.Folder, folder.c_str(), folder.size() + 1);
    return true;
}

// The bit rate a port opened now on a resolved bus starts at.
uint32_t startingBitRate(const Resolved& r) {
    if (r.kind == CAN_KIND_SOCKETCAND) return 0; // the server's to say, and it does not
    return r.kind == CAN_KIND_VIRTUAL ? kBitRates[kDefaultBitRateCode] : socketCanBitRate(r.name);
}

// Opens a port from a binding or a port number ("4", "6"), as a new port.
std::unique_ptr<CAN_PORT> openNamed(const std::string& name, std::string& error, bool listenOnly) {
    std::unique_ptr<Backend> backend;
    Resolved resolved;
    try {
        if (!resolveNamed(name, resolved, error)) {
        } else if (listenOnly && resolved.kind != CAN_KIND_VIRTUAL) {
            error = resolved.kind == CAN_KIND_SOCKETCAND
                        ? "a socketcand server's bus has no listen-only port"
                        : "a SocketCAN interface is not opened listen-only: listen-only is its controller's mode, "
                          "for every program on it (CAN_Port_SetListenOnly sets it)";
        } else {
            backend = resolved.kind == CAN_KIND_VIRTUAL
                          ? openVirtualBus(resolved.name, error, resolved.virtualKind, listenOnly)
                      : resolved.kind == CAN_KIND_SOCKETCAND ? openSocketcand(resolved.name, error)
                                                             : openSocketCan(resolved.name, error);
        }
    } catch (const std::exception& e) {
        error = e.what();
        backend = nullptr;
    }
    if (!backend) return nullptr;
    auto port = std::make_unique<CAN_PORT>();
    port->backend = std::move(backend);
    port->kind = resolved.kind;
    port->name = resolved.name;
    port->virtualKind = resolved.virtualKind;
    return port;
}

} // namespace qbe::can
