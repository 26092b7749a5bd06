// SPDX-License-Identifier: MIT
// The bus file written over by another process of the user, before a node joins and
// while it is attached: whatever the file holds, no call crashes or hangs, every result
// is one the call may return, and every received frame is a frame. A thread of this
// process receives all along.
#include "QBE2650_CAN.h"
#include "fuzz_input.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string g_path, g_keep;
std::atomic<bool> g_connected{false};

void check(bool ok, const char* what, int got) {
    if (ok) return;
    std::fprintf(stderr, "unexpected: %s (%d)\n", what, got);
    std::abort();
}

// Receives all along; a frame that breaks the rules of a frame is a finding.
void receiveForever() {
    for (;;) {
        CAN_MSG m;
        if (!g_connected.load() || CAN_Receive_Block(&m) != CAN_OK) {
            ::usleep(200);
            continue;
        }
        check(m.IDE <= 1 && m.RTR <= 1 && m.DLC <= 8, "received record fields", m.DLC);
        check(m.ID <= (m.IDE ? 0x1FFFFFFFu : 0x7FFu), "received ID", static_cast<int>(m.ID));
        for (int i = m.RTR ? 0 : m.DLC; i < 8; ++i)
            check(m.Data[i] == 0, "byte beyond the frame", m.Data[i]);
    }
}

bool connect() {
    if (CAN_Connect(CAN_PORT_1) == CAN_OK) {
        g_connected = true;
        return true;
    }
    // A header written over is refused as another layout: start a new file.
    ::unlink(g_path.c_str());
    g_connected = CAN_Connect(CAN_PORT_1) == CAN_OK;
    return g_connected;
}

void disconnect() {
    g_connected = false;
    check(CAN_Disconnect() == CAN_OK, "disconnect", 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The bus files go to the runtime folder run.sh gives, or to a new one.
    std::string dir = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    if (dir.empty()) {
        char made[] = "/tmp/qbe-fuzz-file-XXXXXX";
        if (!::mkdtemp(made)) std::abort();
        dir = made;
        ::setenv("XDG_RUNTIME_DIR", made, 1);
    }
    const std::string name = "fuzz-file-" + std::to_string(::getpid());
    ::setenv("QBE2650_CAN_PORT4", ("virtual:" + name).c_str(), 1);
    g_path = dir + "/qbe2650-can/" + name + ".bus";
    g_keep = g_path + ".keep";
    std::thread(receiveForever).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    disconnect();
    ::unlink(g_path.c_str());
    if (!connect()) std::abort();
    while (in.size > 0) {
        const uint8_t op = in.take<uint8_t>();
        switch (op % 10) {
        case 0:
            if (!g_connected) connect();
            break;
        case 1: // leave, keeping the file as it is for the next join
            if (!g_connected) break;
            ::link(g_path.c_str(), g_keep.c_str());
            disconnect();
            ::rename(g_keep.c_str(), g_path.c_str());
            break;
        case 2:
        case 3:
        case 4: { // write bytes over the file: at an offset, a run of input bytes or one byte repeated
            const int fd = ::open(g_path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) break;
            struct stat st {};
            ::fstat(fd, &st);
            const uint32_t at = in.take<uint32_t>();
            const off_t offset = st.st_size > 0 ? static_cast<off_t>(at % static_cast<uint32_t>(st.st_size)) : 0;
            uint8_t bytes[4096];
            size_t length = in.take<uint8_t>() % 64 + 1;
            if (op % 10 == 4) {
                length = static_cast<size_t>(in.take<uint16_t>()) % sizeof bytes + 1;
                std::memset(bytes, in.take<uint8_t>(), length);
            } else {
                length = length < in.size ? length : in.size;
                std::memcpy(bytes, in.data, length);
                in.data += length;
                in.size -= length;
            }
            if (::pwrite(fd, bytes, length, offset) < 0) {
            }
            ::close(fd);
            break;
        }
        case 5: {
            CAN_MSG m = in.take<CAN_MSG>();
            m.IDE &= 1;
            m.RTR &= 1;
            m.DLC %= 9;
            m.ID &= m.IDE ? 0x1FFFFFFFu : 0x7FFu;
            const int32_t r = CAN_SetCANSendMessage(&m);
            if (m.Reserved == CAN_MSG_ERROR_FRAME) // a virtual bus never sends an error frame
                check(r == CAN_SEND_INVALID || r == CAN_FAILED, "error frame sent", r);
            else
                check(r >= CAN_FAILED && r <= CAN_SEND_FULL, "send", r);
            break;
        }
        case 6: {
            const int32_t r = CAN_SetCANSpeed(in.take<uint8_t>() % 16);
            check(r == CAN_OK || r == CAN_FAILED, "speed", r);
            break;
        }
        case 7: {
            uint8_t code = 0xEE;
            if (CAN_GetCANErrorCode(&code) == CAN_OK)
                check(code % 0x10 == 0 && code <= 0x60, "error code", code);
            break;
        }
        case 8: {
            const int32_t r = (op & 0x80) ? CAN_SetCANStopTransmit() : CAN_SetCANClearReceiveFIFO();
            check(r == CAN_OK || r == CAN_FAILED, "stop transmit / clear", r);
            break;
        }
        case 9: // cut the file short (rarely: it ends the bus for this input)
            if ((op & 0xF0) == 0xF0) {
                if (::truncate(g_path.c_str(), in.take<uint16_t>()) != 0) {
                }
            }
            break;
        }
    }
    return 0;
}
