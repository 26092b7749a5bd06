// SPDX-License-Identifier: MIT
// The C API fed random records and call sequences on a virtual bus, each result checked
// against a model of what the library promises. A partner process sits on the bus at
// the default bit rate and acknowledges; this process's node is the one driven. The bus
// is a wire bus: a frame the partner acknowledges is on the bus for its bits, so the
// model waits for the mailboxes to empty (CAN_WaitSent) wherever frames go out.
#include "QBE2650_CAN.h"
#include "fuzz_input.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Turns each input into a series of library calls: one byte picks the call and its variant, and
// the bytes after it fill the arguments. The model predicts each result, and a mismatch aborts the
// process so that the fuzzer reports the input. A forked partner stays at the rate below, so a
// send is acknowledged only while this node runs at that rate too. The connection and the model
// both carry over from one input to the next, so each call that changes the one must update the
// other.
constexpr int kPartnerRate = 12;

// What the library's state should be.
struct Model {
    bool connected = false;
    int rate = 0;
    uint32_t waiting = 0; // frames in the transmit mailboxes
    uint8_t error = 0;
    // The error code may still read 0 where the model says ACK: the first unacknowledged
    // try has not ended yet.
    bool ackDue = false;
};

// Waits until the frames of the connection's mailboxes went out (or a stopped try ended).
void expectMailboxesEmpty(const char* what) {
    int32_t left = -1;
    const int32_t r = CAN_WaitSent(2000, &left);
    if (r != CAN_OK || left != 0) {
        std::fprintf(stderr, "model mismatch: %s: %d frames still wait (got %d)\n", what, left, r);
        std::abort();
    }
}
Model g_model;

void check(bool ok, const char* what, int got) {
    if (ok) return;
    std::fprintf(stderr, "model mismatch: %s (got %d)\n", what, got);
    std::abort();
}

// What the virtual bus sends: never an error frame (Reserved CAN_MSG_ERROR_FRAME), whatever
// its layout.
bool validRecord(const CAN_MSG& m) {
    if (m.Reserved == CAN_MSG_ERROR_FRAME) return false;
    return m.IDE <= 1 && m.RTR <= 1 && m.DLC <= 8 && m.ID <= (m.IDE ? 0x1FFFFFFFu : 0x7FFu);
}

// The partner: a node that connects to the same bus and stays, until this process ends.
void startPartner() {
    // The pipe holds this process back until the partner has connected; a send before that would
    // have nobody to acknowledge it.
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const char ok = CAN_Connect(CAN_PORT_2) == CAN_OK ? 'y' : 'n';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        // The child must never leave this block, or it would go on to run the fuzzer as well.
        for (;;)
            ::pause();
    }
    char ok = 0;
    if (::read(ready[0], &ok, 1) != 1 || ok != 'y') {
        std::fprintf(stderr, "the partner could not connect\n");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The bus files go to the runtime folder run.sh gives, or to a new one.
    std::string dir = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    if (dir.empty()) {
        char made[] = "/tmp/qbe-fuzz-api-XXXXXX";
        if (!::mkdtemp(made)) std::abort();
        dir = made;
        ::setenv("XDG_RUNTIME_DIR", made, 1);
    }
    // The process number gives fuzzers running side by side a bus each.
    const std::string bus = "virtual:fuzz-api-" + std::to_string(::getpid());
    ::setenv("QBE2650_CAN_PORT4", bus.c_str(), 1);
    ::setenv("QBE2650_CAN_PORT6", bus.c_str(), 1);
    // The child gets its environment at the fork, so both port variables must be set by now.
    startPartner();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    Model& m = g_model;
    while (in.size > 0) {
        const uint8_t op = in.take<uint8_t>();
        switch (op % 12) {
        case 0: { // connect, to a valid port mostly
            const int32_t port = op & 0x80 ? in.take<int32_t>() : (op & 0x40 ? CAN_PORT_2 : CAN_PORT_1);
            const int32_t r = CAN_Connect(port);
            const bool valid = port == CAN_PORT_1 || port == CAN_PORT_2;
            check(r == (valid ? CAN_OK : CAN_FAILED), "connect", r);
            m = Model{};
            m.connected = valid;
            m.rate = kPartnerRate;
            break;
        }
        case 1:
            check(CAN_Disconnect() == CAN_OK, "disconnect", 0);
            m.connected = false;
            break;
        case 2: { // bit rate
            const int32_t code = op & 0x80 ? in.take<int32_t>() : in.take<uint8_t>() % 16;
            const int32_t r = CAN_SetCANSpeed(code);
            const bool ok = m.connected && code >= 0 && code < 16;
            check(r == (ok ? CAN_OK : CAN_FAILED), "speed", r);
            if (ok) {
                m.rate = code;
                if (m.rate == kPartnerRate && m.waiting > 0) { // the waiting frames go out
                    expectMailboxesEmpty("speed");
                    m.waiting = 0;
                    m.error = CAN_ERROR_NONE;
                    m.ackDue = false;
                }
            }
            break;
        }
        case 3: { // a filter record, well-formed mostly
            CAN_FILTER f = in.take<CAN_FILTER>();
            if (!(op & 0x80)) {
                f.Number %= 14;
                f.RTR &= 1;
                f.IDE &= 1;
                f.Activation &= 1;
            }
            const int32_t r = CAN_SetCANFilter(op & 0x40 ? nullptr : &f);
            const bool ok = m.connected && !(op & 0x40) && f.Number < 14 && f.RTR <= 1 && f.IDE <= 1 &&
                            f.Activation <= 1;
            check(r == (ok ? CAN_OK : CAN_FAILED), "filter", r);
            break;
        }
        case 4:
        case 5: { // a frame, valid mostly
            CAN_MSG msg = in.take<CAN_MSG>();
            if (!(op & 0x80)) {
                msg.IDE &= 1;
                msg.RTR &= 1;
                msg.DLC %= 9;
                msg.ID &= msg.IDE ? 0x1FFFFFFFu : 0x7FFu;
            }
            const bool null = (op & 0xC0) == 0x40;
            const int32_t r = CAN_SetCANSendMessage(null ? nullptr : &msg);
            int32_t expected;
            if (!m.connected || null) {
                expected = CAN_FAILED;
            } else if (!validRecord(msg)) {
                expected = CAN_SEND_INVALID;
            } else if (m.rate == kPartnerRate) {
                expected = CAN_OK; // the bus is idle: every earlier frame went out
                m.waiting = 0;
                m.error = CAN_ERROR_NONE;
                m.ackDue = false;
            } else {
                if (m.error != CAN_ERROR_ACK) m.ackDue = true;
                m.error = CAN_ERROR_ACK;
                expected = m.waiting >= 3 ? CAN_SEND_FULL : CAN_SEND_PENDING;
                if (m.waiting < 3) ++m.waiting;
            }
            check(r == expected, "send", r);
            if (r == CAN_OK) expectMailboxesEmpty("send");
            break;
        }
        case 6: {
            uint8_t code = 0xEE;
            const int32_t r = CAN_GetCANErrorCode(op & 0x80 ? nullptr : &code);
            const bool ok = m.connected && !(op & 0x80);
            check(r == (ok ? CAN_OK : CAN_FAILED), "error code result", r);
            if (ok && m.ackDue && code == CAN_ERROR_NONE) break; // the first try goes on
            if (ok) check(code == m.error, "error code", code);
            if (ok && code == CAN_ERROR_ACK) m.ackDue = false;
            if (!ok && !(op & 0x80)) check(code == 0xEE, "error code untouched", code);
            break;
        }
        case 7: {
            const int32_t r = CAN_SetCANStopTransmit();
            check(r == (m.connected ? CAN_OK : CAN_FAILED), "stop transmit", r);
            if (m.connected) {
                expectMailboxesEmpty("stop transmit"); // the try on the bus ends as it ends
                if (m.waiting > 0) m.ackDue = false;   // unacknowledged
                m.waiting = 0;
            }
            break;
        }
        case 8: {
            const int32_t r = CAN_SetCANClearReceiveFIFO();
            check(r == (m.connected ? CAN_OK : CAN_FAILED), "clear fifo", r);
            break;
        }
        case 9: {
            uint8_t v = 0;
            const int32_t r = CAN_ReadFWVersion(op & 0x80 ? nullptr : &v);
            const bool ok = m.connected && !(op & 0x80);
            check(r == (ok ? CAN_OK : CAN_FAILED), "firmware", r);
            break;
        }
        case 10: { // receive: only where it cannot wait (closed, or a null record)
            if (m.connected && !(op & 0x80)) break;
            CAN_MSG msg;
            std::memset(&msg, 0xEE, sizeof msg);
            const int32_t r = CAN_Receive_Block(op & 0x80 ? nullptr : &msg);
            check(r == CAN_FAILED, "receive", r);
            if (!(op & 0x80)) check(msg.ID == 0xEEEEEEEEu, "receive record untouched", 0);
            break;
        }
        case 11: {
            int32_t major = 0, minor = 0;
            const int32_t r = CAN_Get_DLL_Version(op & 0x80 ? nullptr : &major, &minor);
            check(r == (op & 0x80 ? CAN_FAILED : CAN_OK), "version", r);
            break;
        }
        }
    }
    return 0;
}
