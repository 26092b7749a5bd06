// SPDX-License-Identifier: MIT
#include "can_double.h"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace can_double {

namespace {

// One scripted receive: the frame and the result handed out with it. CAN_Receive_Block takes its
// result from here, not from the results set by SetResult or QueueResults.
struct QueuedFrame {
    CAN_MSG msg;
    std::int32_t result;
};

// Holds both what a test scripts and what the CAN_ functions record. The mutex guards every field,
// and the condition variable serves two kinds of waiter: receivers inside CAN_Receive_Block and
// tests inside WaitForCalls. That is why wake-ups use notify_all, and each waiter checks its own
// condition again.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<Fn, std::int32_t> results;
    std::map<Fn, std::deque<std::int32_t>> queuedResults;
    std::int32_t major = 1;
    std::int32_t minor = 3;
    std::uint8_t firmware = 0;
    std::uint8_t errorCode = 0;
    std::deque<QueuedFrame> frames;
    ReceiveMode mode = ReceiveMode::FailAtOnce;
    std::uint64_t releases = 0;    // bumped by ReleaseReceivers and Reset
    // Only ever grows, and Reset leaves it alone: a receiver compares it with the value it saw on
    // entry, so setting it back could hide a disconnect.
    std::uint64_t disconnects = 0; // bumped by CAN_Disconnect
    bool closed = false;           // CAN_Disconnect made, no CAN_Connect since
    // Each receiver raises and lowers this itself, so Reset must not zero it while one is still
    // inside.
    int waiting = 0;
    std::vector<Call> calls;
    std::chrono::milliseconds sendStall{0};
};

// The one state behind every function of the double, shared by all threads. Never
// destroyed: a receiver left hanging at the end of a test program must not outlive it.
State& SharedState() {
    // A local static is initialized once even when several threads make the first call together.
    static State* state = new State;
    return *state;
}

// The caller must hold the mutex. Queued results are used up first, one per call, then the lasting
// one from SetResult, then CAN_OK. With a lasting CAN_FAILED and one queued CAN_OK, the first call
// gets CAN_OK and every later one CAN_FAILED.
std::int32_t ResultLocked(State& s, Fn fn) {
    auto queued = s.queuedResults.find(fn);
    if (queued != s.queuedResults.end() && !queued->second.empty()) {
        std::int32_t result = queued->second.front();
        queued->second.pop_front();
        return result;
    }
    auto it = s.results.find(fn);
    return it == s.results.end() ? CAN_OK : it->second;
}

// The caller must hold the mutex. A call time that is already set is kept, which
// CAN_SetCANSendMessage relies on; otherwise the call is stamped now. The wake-up lets
// WaitForCalls count again, and it is also what tells waiting receivers of a disconnect.
std::int32_t Record(State& s, Call call) {
    if (call.at == std::chrono::steady_clock::time_point{}) call.at = std::chrono::steady_clock::now();
    s.calls.push_back(call);
    s.changed.notify_all();
    return call.result;
}

// For functions with no output and no effect on the state beyond the recorded call.
std::int32_t Simple(Fn fn, std::int32_t arg = 0) {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call{fn};
    call.arg = arg;
    call.result = ResultLocked(s, fn);
    return Record(s, call);
}

} // namespace

const char* Name(Fn fn) {
    switch (fn) {
    case Fn::Get_DLL_Version:
        return "CAN_Get_DLL_Version";
    case Fn::Connect:
        return "CAN_Connect";
    case Fn::Disconnect:
        return "CAN_Disconnect";
    case Fn::ReadFWVersion:
        return "CAN_ReadFWVersion";
    case Fn::SetCANSpeed:
        return "CAN_SetCANSpeed";
    case Fn::SetCANFilter:
        return "CAN_SetCANFilter";
    case Fn::SetCANSendMessage:
        return "CAN_SetCANSendMessage";
    case Fn::Receive_Block:
        return "CAN_Receive_Block";
    case Fn::GetCANErrorCode:
        return "CAN_GetCANErrorCode";
    case Fn::SetCANClearReceiveFIFO:
        return "CAN_SetCANClearReceiveFIFO";
    case Fn::SetCANStopTransmit:
        return "CAN_SetCANStopTransmit";
    }
    return "?";
}

void Reset() {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.results.clear();
    s.queuedResults.clear();
    s.major = 1;
    s.minor = 3;
    s.firmware = 0;
    s.errorCode = 0;
    s.sendStall = std::chrono::milliseconds(0);
    s.frames.clear();
    s.mode = ReceiveMode::FailAtOnce;
    s.closed = false;
    // Raised rather than zeroed, so a receiver that is still waiting returns CAN_FAILED even if
    // the next test sets a blocking mode before that thread gets the mutex. Its call is then
    // recorded after the clearing below.
    ++s.releases;
    s.calls.clear();
    s.changed.notify_all();
}

void SetResult(Fn fn, std::int32_t result) {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.results[fn] = result;
}

// Appends to what is still queued for this function, so repeated calls extend the script.
void QueueResults(Fn fn, std::vector<std::int32_t> results) {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto& queue = s.queuedResults[fn];
    queue.insert(queue.end(), results.begin(), results.end());
}

void SetDllVersion(std::int32_t major, std::int32_t minor) {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.major = major;
    s.minor = minor;
}

void SetFirmwareVersion(std::uint8_t version) {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.firmware = version;
}

void StallNextSend(std::chrono::milliseconds stall) {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sendStall = stall;
}

void SetErrorCode(std::uint8_t code) {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.errorCode = code;
}

void QueueFrame(const CAN_MSG& msg, std::int32_t result) {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.frames.push_back({msg, result});
    s.changed.notify_all();
}

void SetReceiveMode(ReceiveMode mode) {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mode = mode;
    // A waiting receiver reads the mode again on waking, so a change to FailAtOnce ends its wait.
    s.changed.notify_all();
}

std::size_t QueuedFrames() {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.frames.size();
}

// Frees only the receivers already inside: a later one takes the raised count as its starting
// point and waits as usual.
void ReleaseReceivers() {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.releases;
    s.changed.notify_all();
}

// Receivers give up the mutex only while they wait, so a count above zero seen here means they
// have reached the wait.
int WaitingReceivers() {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.waiting;
}

std::vector<Call> Calls() {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

std::vector<Call> CallsOf(Fn fn) {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<Call> calls;
    for (const Call& call : s.calls)
        if (call.fn == fn) calls.push_back(call);
    return calls;
}

// CallsOf takes the mutex, so this must not be called with it held.
int CountOf(Fn fn) {
    return static_cast<int>(CallsOf(fn).size());
}

// Counts from the last Reset or ClearCalls, not from the start of the wait: if two calls are
// already recorded, waiting for two returns true at once. On timeout it returns whether the count
// was reached by then.
bool WaitForCalls(Fn fn, int count, std::chrono::milliseconds timeout) {
    State& s = SharedState();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] {
        int n = 0;
        for (const Call& call : s.calls)
            if (call.fn == fn) ++n;
        return n >= count;
    });
}

// Scripted results, frames and mode stay as they are.
void ClearCalls() {
    State& s = SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
}

} // namespace can_double

using can_double::Fn;

extern "C" {

int32_t CAN_Get_DLL_Version(int32_t* major, int32_t* minor) {
    auto& s = can_double::SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The numbers are written whatever the result, unlike the firmware version and error code,
    // which need CAN_OK.
    if (major) *major = s.major;
    if (minor) *minor = s.minor;
    can_double::Call call{Fn::Get_DLL_Version};
    call.result = can_double::ResultLocked(s, Fn::Get_DLL_Version);
    return can_double::Record(s, call);
}

int32_t CAN_Connect(int32_t port) {
    auto& s = can_double::SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    can_double::Call call{Fn::Connect};
    call.arg = port;
    call.result = can_double::ResultLocked(s, Fn::Connect);
    // A failed connect leaves the port closed, so receivers in Block mode keep failing.
    if (call.result == CAN_OK) s.closed = false;
    return can_double::Record(s, call);
}

int32_t CAN_Disconnect(void) {
    auto& s = can_double::SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Takes effect even when the scripted result is a failure.
    ++s.disconnects;
    s.closed = true;
    can_double::Call call{Fn::Disconnect};
    call.result = can_double::ResultLocked(s, Fn::Disconnect);
    return can_double::Record(s, call);
}

int32_t CAN_ReadFWVersion(uint8_t* version) {
    auto& s = can_double::SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    can_double::Call call{Fn::ReadFWVersion};
    call.result = can_double::ResultLocked(s, Fn::ReadFWVersion);
    if (version && call.result == CAN_OK) *version = s.firmware;
    return can_double::Record(s, call);
}

int32_t CAN_SetCANSpeed(int32_t code) {
    return can_double::Simple(Fn::SetCANSpeed, code);
}

int32_t CAN_SetCANFilter(const CAN_FILTER* filter) {
    auto& s = can_double::SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    can_double::Call call{Fn::SetCANFilter};
    if (filter) call.filter = *filter;
    call.result = can_double::ResultLocked(s, Fn::SetCANFilter);
    return can_double::Record(s, call);
}

int32_t CAN_SetCANSendMessage(const CAN_MSG* msg) {
    auto& s = can_double::SharedState();
    // Taken before the lock and the stall, so the recorded time is when the caller entered.
    const auto at = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(s.mutex);
    // The exchange uses up the stall, so it delays one send only. The mutex is released for the
    // sleep so that other threads can go on; a call they finish meanwhile is recorded ahead of
    // this one, though its time may be later.
    if (const auto stall = std::exchange(s.sendStall, std::chrono::milliseconds(0)); stall.count() > 0) {
        lock.unlock();
        std::this_thread::sleep_for(stall);
        lock.lock();
    }
    can_double::Call call{Fn::SetCANSendMessage};
    call.at = at;
    if (msg) call.msg = *msg;
    call.result = can_double::ResultLocked(s, Fn::SetCANSendMessage);
    return can_double::Record(s, call);
}

int32_t CAN_Receive_Block(CAN_MSG* msg) {
    auto& s = can_double::SharedState();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Both counts are remembered on entry, so only a release or disconnect that comes during this
    // call can end it.
    const std::uint64_t releases = s.releases;
    const std::uint64_t disconnects = s.disconnects;
    can_double::Call call{Fn::Receive_Block};
    auto frameReady = [&] { return !s.frames.empty(); };
    auto released = [&] { return s.releases != releases; };
    ++s.waiting;
    for (;;) {
        // The order of the checks matters: a closed port in Block mode wins over queued frames,
        // and a queued frame wins over a release or FailAtOnce.
        if (s.mode == can_double::ReceiveMode::Block && s.closed) {
            call.result = CAN_FAILED;
            break;
        }
        if (frameReady()) {
            can_double::QueuedFrame frame = s.frames.front();
            s.frames.pop_front();
            call.result = frame.result;
            // A frame queued with another result is used up too, but the caller's buffer stays
            // untouched.
            if (call.result == CAN_OK) {
                if (msg) *msg = frame.msg;
                call.msg = frame.msg;
            }
            break;
        }
        // The disconnect count catches a disconnect followed by a reconnect before this thread
        // wakes, when closed is already false again.
        if (released() || (s.mode == can_double::ReceiveMode::Block && s.disconnects != disconnects) ||
            s.mode == can_double::ReceiveMode::FailAtOnce) {
            call.result = CAN_FAILED;
            break;
        }
        s.changed.wait(lock);
    }
    --s.waiting;
    return can_double::Record(s, call);
}

int32_t CAN_GetCANErrorCode(uint8_t* code) {
    auto& s = can_double::SharedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    can_double::Call call{Fn::GetCANErrorCode};
    call.result = can_double::ResultLocked(s, Fn::GetCANErrorCode);
    if (code && call.result == CAN_OK) *code = s.errorCode;
    return can_double::Record(s, call);
}

int32_t CAN_SetCANClearReceiveFIFO(void) {
    return can_double::Simple(Fn::SetCANClearReceiveFIFO);
}

int32_t CAN_SetCANStopTransmit(void) {
    return can_double::Simple(Fn::SetCANStopTransmit);
}

// The library's bit-rate table as its header documents it (CAN_SetCANSpeed), for the
// labels the console builds from it. Not a call the console makes on a port: not recorded.
int32_t CAN_Port_BitRate(int32_t code, uint32_t* bitrate) {
    static constexpr uint32_t kRates[] = {12500, 16000,  20000,  25000,  31250,  40000,  50000,  62500,
                                          80000, 100000, 125000, 200000, 250000, 400000, 500000, 1000000};
    // Codes 0 to 15 are valid: 10 gives 125000, while 16 fails and leaves the output unwritten.
    if (!bitrate || code < 0 || code >= static_cast<int32_t>(std::size(kRates))) return CAN_FAILED;
    *bitrate = kRates[code];
    return CAN_OK;
}

} // extern "C"
