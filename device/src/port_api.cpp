// SPDX-License-Identifier: MIT
// The C entry points of the port interface: ports that belong to their caller, opened
// from a binding, each call counted inside its port (Inside) so that CAN_Port_Close
// frees the port only once the calls are out; and the calls on no port (the bit-rate
// table, a binding's description, the buses this machine reaches).
#include "ports.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace qbe::can;

namespace {

// Shared by both open calls. On success the caller owns the port and must give it back through
// CAN_Port_Close, and the error text is set to empty. On failure `*port` is left as it was and the
// reason is copied out.
int32_t openPort(const char* binding, CAN_PORT** port, char* error, int32_t error_size, bool listenOnly) {
    std::string reason;
    if (!binding || !port) {
        reason = !binding ? "no binding given" : "no place given for the port";
    } else if (auto opened = openNamed(binding, reason, listenOnly)) {
        *port = opened.release();
        // g_ports is shared by all ports, so entries go in and out under g_portsMutex.
        std::lock_guard lock(g_portsMutex);
        g_ports.insert(*port);
        copyReason("", error, error_size);
        return CAN_OK;
    }
    copyReason(reason, error, error_size);
    return CAN_FAILED;
}

} // namespace

extern "C" {

int32_t CAN_Port_Open(const char* binding, CAN_PORT** port, char* error, int32_t error_size) {
    return openPort(binding, port, error, error_size, false);
}

int32_t CAN_Port_OpenListenOnly(const char* binding, CAN_PORT** port, char* error, int32_t error_size) {
    return openPort(binding, port, error, error_size, true);
}

// The steps depend on their order: the port leaves the registry, is marked as closing, has its
// backend woken, and is deleted once no call is inside. The pointer is dead after CAN_OK, and
// closing it a second time is not allowed.
int32_t CAN_Port_Close(CAN_PORT* port) {
    if (!port) return CAN_FAILED;
    {
        std::lock_guard lock(g_portsMutex);
        g_ports.erase(port);
    }
    // The closing mark shares one atomic with the count of running calls, so setting it leaves the
    // count intact.
    port->calls.fetch_or(CAN_PORT::kClosing, std::memory_order_acq_rel);
    // This has to come before the wait below: a receive that is still blocked would keep its call
    // counted and the close would not finish.
    port->backend->shutdown(); // wakes a waiting receive
    {
        std::unique_lock lock(g_closeMutex);
        // Equal to kClosing alone means that the count beside the mark has reached zero. The
        // predicate is checked again at each wake-up, since g_callOut is shared and may be
        // signalled for another port.
        g_callOut.wait(lock, [port] { return port->calls.load(std::memory_order_acquire) == CAN_PORT::kClosing; });
    }
    // The block above has released g_closeMutex, so the port's destructor does not hold up other
    // closes.
    delete port;
    return CAN_OK;
}

int32_t CAN_Port_Send(CAN_PORT* port, const CAN_MSG* msg) {
    return onPort(port, [&](CAN_PORT& p) { return send(p, msg); });
}

int32_t CAN_Port_SendTimeout(CAN_PORT* port, const CAN_MSG* msg, int32_t timeout_ms) {
    return onPort(port, [&](CAN_PORT& p) { return sendWaiting(p, msg, timeout_ms); });
}

int32_t CAN_Port_WaitSent(CAN_PORT* port, int32_t timeout_ms, int32_t* waiting) {
    return onPort(port, [&](CAN_PORT& p) { return waitSent(p, timeout_ms, waiting); });
}

int32_t CAN_Port_Receive(CAN_PORT* port, CAN_MSG* msg, int32_t timeout_ms, uint64_t* time_ns) {
    return onPort(port, [&](CAN_PORT& p) { return receive(p, msg, timeout_ms, time_ns); });
}

// Gives only the result; CAN_Port_SetCANSpeedEx makes the same change and also hands out the
// reason for a failure.
int32_t CAN_Port_SetCANSpeed(CAN_PORT* port, int32_t code) {
    std::string ignored;
    return onPort(port, [&](CAN_PORT& p) { return setSpeed(p, code, ignored); });
}

int32_t CAN_Port_SetCANSpeedEx(CAN_PORT* port, int32_t code, char* error, int32_t error_size) {
    // This text stands when onPort returns without running the lambda; otherwise setSpeed may
    // replace it.
    std::string reason = "no port given";
    const int32_t result = onPort(port, [&](CAN_PORT& p) { return setSpeed(p, code, reason); });
    // On success an empty text is copied, or the preset reason would reach the caller beside
    // CAN_OK.
    copyReason(result == CAN_OK ? std::string() : reason, error, error_size);
    return result;
}

int32_t CAN_Port_SetCANFilter(CAN_PORT* port, const CAN_FILTER* filter) {
    return onPort(port, [&](CAN_PORT& p) { return setFilter(p, filter); });
}

int32_t CAN_Port_GetCANErrorCode(CAN_PORT* port, uint8_t* code) {
    return onPort(port, [&](CAN_PORT& p) { return errorCode(p, code); });
}

int32_t CAN_Port_SetCANStopTransmit(CAN_PORT* port) {
    return onPort(port, stopTransmit);
}

int32_t CAN_Port_SetCANClearReceiveFIFO(CAN_PORT* port) {
    return onPort(port, clearReceiveQueue);
}

// Reads the full statistics and passes on three of their fields. A null `stats` or a failed read
// gives CAN_FAILED and writes nothing.
int32_t CAN_Port_GetStats(CAN_PORT* port, CAN_PORT_STATS* stats) {
    return onPort(port, [&](CAN_PORT& p) {
        CAN_PORT_STATS_EX all{};
        if (!stats || !readStats(p, all)) return CAN_FAILED;
        *stats = {all.Sent, all.Received, all.Lost};
        return CAN_OK;
    });
}

int32_t CAN_Port_GetStatsEx(CAN_PORT* port, CAN_PORT_STATS_EX* stats) {
    return onPort(port, [&](CAN_PORT& p) {
        CAN_PORT_STATS_EX all{};
        if (!stats || !readStats(p, all)) return CAN_FAILED;
        *stats = all;
        return CAN_OK;
    });
}

// Works from the binding alone and opens no port, so the bit rate is the one startingBitRate()
// gives, not one read from a running backend.
int32_t CAN_Port_Describe(const char* binding, CAN_PORT_INFO* info, char* error, int32_t error_size) {
    std::string reason;
    Resolved resolved;
    if (!binding || !info) {
        reason = !binding ? "no binding given" : "no place given for the description";
    } else {
        try {
            // Filled aside and copied only when complete, so a failure leaves the caller's `info`
            // untouched.
            CAN_PORT_INFO filled;
            if (resolveNamed(binding, resolved, reason) &&
                fillInfo(resolved, startingBitRate(resolved), filled, reason)) {
                *info = filled;
                // A virtual bus's note: why XDG_RUNTIME_DIR's folder was refused, if it was.
                std::string folder, note;
                // The result is ignored on purpose of the note: the description is already
                // complete, and `reason` serves only as scratch space here. For other kinds the
                // note stays empty, which clears the caller's error text.
                if (resolved.kind == CAN_KIND_VIRTUAL) virtualBusFolder(folder, reason, &note);
                copyReason(note, error, error_size);
                return CAN_OK;
            }
        } catch (const std::exception& e) {
            // Exceptions are turned into a reason here because they must not leave through a C
            // entry point.
            reason = e.what();
        }
    }
    copyReason(reason, error, error_size);
    return CAN_FAILED;
}

// Unlike CAN_Port_Describe, this asks the open port's backend for the current name and bit rate,
// and fails when the backend cannot tell.
int32_t CAN_Port_GetInfo(CAN_PORT* port, CAN_PORT_INFO* info) {
    return onPort(port, [&](CAN_PORT& p) {
        if (!info) return CAN_FAILED;
        std::string ignored;
        try {
            // A copy, so that whatever current() does to it leaves the port's own name alone.
            std::string name = p.name;
            uint32_t rate = 0;
            if (!p.backend->current(name, rate)) return CAN_FAILED;
            CAN_PORT_INFO filled;
            if (!fillInfo({p.kind, name, p.virtualKind}, rate, filled, ignored)) return CAN_FAILED;
            *info = filled;
        } catch (const std::exception&) {
            return CAN_FAILED;
        }
        return CAN_OK;
    });
}

// Once inside the port the call returns CAN_OK, even if reading the failure throws: the
// exception's text then takes the place of the reason. `errnum` may be null.
int32_t CAN_Port_GetLastError(CAN_PORT* port, int32_t* errnum, char* error, int32_t error_size) {
    return onPort(port, [&](CAN_PORT& p) {
        int number = 0;
        std::string reason;
        try {
            reason = p.backend->lastFailure(number);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (errnum) *errnum = number;
        copyReason(reason, error, error_size);
        return CAN_OK;
    });
}

int32_t CAN_Port_SetErrorFrames(CAN_PORT* port, uint32_t mask) {
    return onPort(port, [&](CAN_PORT& p) { return p.backend->setErrorFrames(mask) ? CAN_OK : CAN_FAILED; });
}

int32_t CAN_Port_GetState(CAN_PORT* port, CAN_PORT_STATE* state) {
    if (!state) return CAN_FAILED;
    return onPort(port, [&](CAN_PORT& p) {
        // The backend fills a local record, so `*state` is written only when the read succeeded.
        Backend::ControllerState s;
        if (!p.backend->controllerState(s)) return CAN_FAILED;
        *state = CAN_PORT_STATE{s.state, s.txErrors, s.rxErrors};
        return CAN_OK;
    });
}

int32_t CAN_Port_SetListenOnly(CAN_PORT* port, int32_t on) {
    // Other nonzero values are refused rather than taken as on.
    if (on != 0 && on != 1) return CAN_FAILED;
    return onPort(port, [&](CAN_PORT& p) { return p.backend->setListenOnly(on == 1) ? CAN_OK : CAN_FAILED; });
}

int32_t CAN_Port_SetRestart(CAN_PORT* port, int32_t restart_ms) {
    // -1 is the lowest value passed on; the backend decides whether it can apply the setting.
    if (restart_ms < -1) return CAN_FAILED;
    return onPort(port, [&](CAN_PORT& p) { return p.backend->setRestart(restart_ms) ? CAN_OK : CAN_FAILED; });
}

int32_t CAN_Port_Restart(CAN_PORT* port) {
    return onPort(port, [&](CAN_PORT& p) { return p.backend->restart() ? CAN_OK : CAN_FAILED; });
}

int32_t CAN_Port_GetMode(CAN_PORT* port, CAN_PORT_MODE* mode) {
    if (!mode) return CAN_FAILED;
    return onPort(port, [&](CAN_PORT& p) {
        Backend::ControllerMode m;
        if (!p.backend->controllerMode(m)) return CAN_FAILED;
        *mode = CAN_PORT_MODE{m.listenOnly ? 1 : 0, m.restartMs};
        return CAN_OK;
    });
}

int32_t CAN_Port_SetFault(CAN_PORT* port, const CAN_FAULT* fault) {
    // The range test on Kind relies on the fault kinds being numbered without gaps from
    // CAN_FAULT_OFF to CAN_FAULT_BUS_OFF.
    if (!fault || fault->Kind < CAN_FAULT_OFF || fault->Kind > CAN_FAULT_BUS_OFF || fault->Share > 1000) return CAN_FAILED;
    // These three kinds need a count other than 0. Together with the next check, they take -1 or a
    // positive number, while the remaining kinds may also come with 0.
    if ((fault->Kind == CAN_FAULT_DESTROY || fault->Kind == CAN_FAULT_NO_ACK || fault->Kind == CAN_FAULT_BUS_OFF) &&
        fault->Count == 0)
        return CAN_FAILED;
    if (fault->Count < -1) return CAN_FAILED;
    if (fault->Kind == CAN_FAULT_DESTROY) {
        // Error is checked for this kind only, and must be one of the five listed codes; a missing
        // acknowledgement, CAN_ERROR_ACK, is refused here.
        switch (fault->Error) {
        case CAN_ERROR_STUFF: case CAN_ERROR_FORM: case CAN_ERROR_CRC: case CAN_ERROR_BIT_RECESSIVE:
        case CAN_ERROR_BIT_DOMINANT: break;
        default: return CAN_FAILED;
        }
    }
    return onPort(port, [&](CAN_PORT& p) { return p.backend->setFault(*fault) ? CAN_OK : CAN_FAILED; });
}

// The code is the index into kBitRates, so it is checked against both ends of the table before the
// read.
int32_t CAN_Port_BitRate(int32_t code, uint32_t* bitrate) {
    if (!bitrate || code < 0 || code >= kBitRateCodes) return CAN_FAILED;
    *bitrate = kBitRates[code];
    return CAN_OK;
}

// The reverse lookup: the position of the rate in the table is its code. Only an exact match
// counts; a rate between two entries fails instead of being rounded.
int32_t CAN_Port_BitRateCode(uint32_t bitrate, int32_t* code) {
    if (!code) return CAN_FAILED;
    const auto* at = std::find(std::begin(kBitRates), std::end(kBitRates), bitrate);
    if (at == std::end(kBitRates)) return CAN_FAILED;
    *code = static_cast<int32_t>(at - std::begin(kBitRates));
    return CAN_OK;
}

// `count` receives the number of buses found, not the number written: with 5 buses and a capacity
// of 3, three entries are filled and the count is 5. A caller can therefore pass capacity 0 with a
// null `infos` to learn the size first, but the number may have changed by the second call.
int32_t CAN_Port_Reachable(CAN_PORT_INFO* infos, int32_t capacity, int32_t* count) {
    if (!count || capacity < 0 || (capacity > 0 && !infos)) return CAN_FAILED;
    try {
        std::vector<Resolved> found;
        std::string folder, ignored;
        // Without a usable folder the virtual buses are left out, and the SocketCAN interfaces are
        // still listed.
        if (virtualBusFolder(folder, ignored))
            for (const std::string& name : liveVirtualBuses(folder))
                found.push_back({CAN_KIND_VIRTUAL, name});
        for (const std::string& name : socketCanInterfaces())
            found.push_back({CAN_KIND_SOCKETCAN, name});
        int32_t n = 0;
        CAN_PORT_INFO filled;
        for (const Resolved& r : found) {
            // A skipped bus does not advance `n`, so the entries written stay contiguous.
            if (!fillInfo(r, startingBitRate(r), filled, ignored)) continue; // a folder too long to name
            if (n < capacity) infos[n] = filled;
            ++n;
        }
        *count = n;
    } catch (const std::exception&) {
        // `*count` has not been set at this point, so entries already copied into `infos` must not
        // be relied on.
        return CAN_FAILED;
    }
    return CAN_OK;
}

} // extern "C"
