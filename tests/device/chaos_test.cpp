// SPDX-License-Identifier: MIT
// The virtual bus under chaos, every node a process of its own: sender processes with
// several threads, one of them beside a thread that disconnects and connects again all
// along; a process whose threads each open a port, send, receive and close it again all
// along; senders stopped (SIGSTOP) and frozen (the cgroup freezer, where this machine
// offers it) at random moments; busy loops pinned to the processor of one sender; two
// receivers that check every frame.
//
// Every frame names its sender thread and carries its sequence number and a checksum.
// The run fails on any acknowledged frame (result 1) that a receiver lacks, any frame
// received whose send reported failure or a full buffer, any torn, duplicated or
// reordered frame, and any call that hangs. How long the calls took is printed, not
// judged: on a loaded machine that is the scheduler's figure as much as the library's.
//
//   device_chaos_test [SECONDS]      (40 when not given; scripts/soak.sh runs it longer)
#include "QBE2650_CAN.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSenderProcesses = 3;
constexpr int kThreadsPerSender = 2;
constexpr int kReconnectingTag = kSenderProcesses * kThreadsPerSender; // the thread beside the reconnector
constexpr int kPortThreads = 3; // of the port process, each a tag of its own after the reconnecting one
constexpr int kTags = kReconnectingTag + 1 + kPortThreads;
constexpr int kReceivers = 2;
constexpr int kHogs = 2;
constexpr int kChurners = 3; // processes that open and close ports on a bus that empties
// Longer than any call may wait on another process (connect: kFileLockWait + kJoinWait).
constexpr auto kHangs = std::chrono::seconds(5);
constexpr uint32_t kBaseId = 0x100;

std::string g_dir; // where the processes leave their logs

uint8_t checksum(const uint8_t* d) {
    uint8_t sum = 0xA5;
    for (int i = 0; i < 7; ++i)
        sum = static_cast<uint8_t>((sum << 1 | sum >> 7) ^ d[i]);
    return sum;
}

CAN_MSG frameOf(int tag, uint32_t seq) {
    CAN_MSG m{};
    m.ID = kBaseId + static_cast<uint32_t>(tag);
    m.DLC = 8;
    m.Data[0] = static_cast<uint8_t>(tag);
    std::memcpy(&m.Data[1], &seq, 4);
    m.Data[5] = static_cast<uint8_t>(~tag);
    m.Data[6] = static_cast<uint8_t>(seq * 7);
    m.Data[7] = checksum(m.Data);
    return m;
}

void writeFile(const std::string& name, const void* data, size_t size) {
    std::ofstream out(g_dir + "/" + name, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::vector<uint8_t> readFile(const std::string& name) {
    std::ifstream in(g_dir + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void pinToFirstProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

// The longest call of each kind of this process, in microseconds, kept in the file
// "calls-<name>".
enum Kind { kSend, kConnect, kDisconnect, kKinds };
constexpr const char* kKindNames[kKinds] = {"send", "connect", "disconnect"};
std::atomic<int64_t> g_longestCall[kKinds] = {};
void keepLongest() {
    int64_t longest[kKinds];
    for (int k = 0; k < kKinds; ++k)
        longest[k] = g_longestCall[k].load();
    writeFile(std::string("calls-") + std::to_string(::getpid()), longest, sizeof longest);
}
template <class F> int32_t timed(Kind kind, F call) {
    const auto start = Clock::now();
    const int32_t r = call();
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::atomic<int64_t>& longest = g_longestCall[kind];
    for (int64_t seen = longest.load(); us > seen && !longest.compare_exchange_weak(seen, us);) {
    }
    return r;
}

// Sends numbered frames until `until`, one every ~500 us; leaves the results, one byte
// per sequence number, in "sent-<tag>".
void sendNumbered(int tag, Clock::time_point until) {
    std::vector<uint8_t> results;
    for (uint32_t seq = 0; Clock::now() < until; ++seq) {
        const CAN_MSG m = frameOf(tag, seq);
        results.push_back(static_cast<uint8_t>(timed(kSend, [&] { return CAN_SetCANSendMessage(&m); })));
        ::usleep(500);
    }
    writeFile("sent-" + std::to_string(tag), results.data(), results.size());
}

void connectOrDie() {
    for (int attempt = 0; timed(kConnect, [] { return CAN_Connect(CAN_PORT_1); }) != CAN_OK; ++attempt) {
        if (attempt == 100) _exit(3);
        ::usleep(1000);
    }
}

[[noreturn]] void senderProcess(int index, Clock::time_point until) {
    if (index == 0) pinToFirstProcessor(); // beside the busy loops
    connectOrDie();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadsPerSender; ++t)
        threads.emplace_back(sendNumbered, index * kThreadsPerSender + t, until);
    for (std::thread& t : threads)
        t.join();
    CAN_Disconnect();
    keepLongest();
    _exit(0);
}

// One thread sends while another leaves the bus and joins again all along.
[[noreturn]] void reconnectingProcess(Clock::time_point until) {
    connectOrDie();
    std::thread sender(sendNumbered, kReconnectingTag, until);
    std::minstd_rand random(static_cast<unsigned>(::getpid()));
    while (Clock::now() < until) {
        ::usleep(1000 + random() % 4000);
        timed(kDisconnect, [] { return CAN_Disconnect(); });
        ::usleep(random() % 1000);
        connectOrDie();
    }
    sender.join();
    CAN_Disconnect();
    keepLongest();
    _exit(0);
}

// Whether a received frame is one that frameOf() made whole.
bool wholeFrame(const CAN_MSG& m) {
    const int tag = static_cast<int>(m.ID - kBaseId);
    uint32_t seq = 0;
    std::memcpy(&seq, &m.Data[1], 4);
    return m.DLC == 8 && tag >= 0 && tag < kTags && m.IDE == 0 && m.RTR == 0 &&
           std::memcmp(frameOf(tag, seq).Data, m.Data, 8) == 0;
}

// Threads that each own a port of the port interface and, until `until`, open it, send a
// few numbered frames, take what came with a zero timeout (every frame checked) and
// close it again. The results go to "sent-<tag>" as the other senders' do; torn frames
// seen here to "faults-ports".
[[noreturn]] void portProcess(Clock::time_point until) {
    const std::string binding = std::getenv("QBE2650_CAN_PORT4");
    std::atomic<int64_t> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPortThreads; ++t)
        threads.emplace_back([&, tag = kReconnectingTag + 1 + t] {
            std::vector<uint8_t> results;
            uint32_t seq = 0;
            while (Clock::now() < until) {
                CAN_PORT* port = nullptr;
                if (timed(kConnect, [&] { return CAN_Port_Open(binding.c_str(), &port, nullptr, 0); }) != CAN_OK) {
                    ::usleep(1000); // a stopped holder: the next round tries again
                    continue;
                }
                for (int k = 0; k < 5; ++k, ++seq) {
                    const CAN_MSG m = frameOf(tag, seq);
                    results.push_back(static_cast<uint8_t>(timed(kSend, [&] { return CAN_Port_Send(port, &m); })));
                    ::usleep(500);
                }
                CAN_MSG m;
                while (CAN_Port_Receive(port, &m, 0, nullptr) == CAN_OK)
                    if (!wholeFrame(m)) ++torn;
                timed(kDisconnect, [&] { return CAN_Port_Close(port); });
            }
            writeFile("sent-" + std::to_string(tag), results.data(), results.size());
        });
    for (std::thread& t : threads)
        t.join();
    const int64_t faults[2] = {torn.load(), 0};
    writeFile("faults-ports", faults, sizeof faults);
    keepLongest();
    _exit(0);
}

// Opens and closes a port on a bus of its own kind until `until`: the churn bus, which
// empties between the uses of these processes. Every open must succeed; the count of
// opens and of failed ones goes to "churn-<index>", the first reason to "churn-why-<index>".
[[noreturn]] void churnProcess(int index, const std::string& binding, Clock::time_point until) {
    int64_t counts[2] = {0, 0}; // opens, failed
    std::string why;
    while (Clock::now() < until) {
        CAN_PORT* port = nullptr;
        char error[256] = "";
        ++counts[0];
        if (CAN_Port_Open(binding.c_str(), &port, error, sizeof error) != CAN_OK) {
            if (counts[1]++ == 0) why = error;
            continue;
        }
        CAN_Port_Close(port);
    }
    writeFile("churn-" + std::to_string(index), counts, sizeof counts);
    writeFile("churn-why-" + std::to_string(index), why.data(), why.size());
    _exit(0);
}

// Receives until its standard input ends; checks every frame as it comes and leaves
// what it got in "received-<index>" (tag, sequence number pairs) and its findings in
// "faults-<index>" (torn, out of order).
[[noreturn]] void receiverProcess(int index, int stopFd, int readyFd) {
    connectOrDie();
    char ready = 1;
    if (::write(readyFd, &ready, 1) != 1) _exit(4);
    ::close(readyFd);
    std::thread stopper([stopFd] {
        char c;
        while (::read(stopFd, &c, 1) > 0) {
        }
        CAN_Disconnect(); // the receive below returns
    });
    std::vector<uint32_t> got; // tag, sequence number
    int64_t faults[2] = {0, 0}; // torn, out of order
    std::vector<int64_t> last(kTags, -1);
    CAN_MSG m;
    while (CAN_Receive_Block(&m) == CAN_OK) {
        const int tag = static_cast<int>(m.ID - kBaseId);
        uint32_t seq = 0;
        std::memcpy(&seq, &m.Data[1], 4);
        if (!wholeFrame(m)) {
            ++faults[0];
            continue;
        }
        if (static_cast<int64_t>(seq) <= last[tag]) ++faults[1];
        last[tag] = seq;
        got.push_back(static_cast<uint32_t>(tag));
        got.push_back(seq);
    }
    stopper.join();
    writeFile("received-" + std::to_string(index), got.data(), got.size() * sizeof(uint32_t));
    writeFile("faults-" + std::to_string(index), faults, sizeof faults);
    _exit(0);
}

[[noreturn]] void hogProcess() {
    pinToFirstProcessor();
    volatile uint64_t n = 0;
    for (;;)
        n = n + 1;
}

template <class F> pid_t spawn(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) body();
    return pid;
}

// The cgroup (v1) freezer, when this process may make a group of its own there.
class Freezer {
  public:
    Freezer() {
        const std::string dir = "/sys/fs/cgroup/freezer/qbe-chaos-" + std::to_string(::getpid());
        if (::mkdir(dir.c_str(), 0700) == 0) dir_ = dir;
        else
            why_ = "cannot make " + dir + ": " + std::strerror(errno);
    }
    ~Freezer() {
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    bool usable() const { return !dir_.empty(); }
    const std::string& why() const { return why_; }
    bool add(pid_t pid) { return write("tasks", std::to_string(pid)); }
    void freeze(bool frozen) { write("freezer.state", frozen ? "FROZEN" : "THAWED"); }
    // Its members go back to the root group before it can be removed.
    void release(const std::vector<pid_t>& pids) {
        for (pid_t p : pids) {
            std::ofstream out("/sys/fs/cgroup/freezer/tasks");
            out << p;
        }
    }

  private:
    bool write(const char* file, const std::string& text) {
        std::ofstream out(dir_ + "/" + file);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    }
    std::string dir_, why_;
};

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 40;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    char scratch[] = "/tmp/qbe-chaos-XXXXXX";
    if (!::mkdtemp(scratch)) return 2;
    g_dir = scratch;
    const std::string bus = "virtual:chaos-" + std::to_string(::getpid());
    ::setenv("QBE2650_CAN_PORT4", bus.c_str(), 1);
    // The reconnector writes a line at each connect: the children's lines go to a file.
    const int log = ::open((g_dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("chaos for %d s (seed %u)\n", seconds, seed);
    std::fflush(stdout);
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(log, STDERR_FILENO);

    int stopPipe[2], readyPipe[2];
    if (::pipe(stopPipe) != 0 || ::pipe(readyPipe) != 0) return 2;
    std::vector<pid_t> receivers;
    for (int r = 0; r < kReceivers; ++r)
        receivers.push_back(spawn([&] {
            ::close(stopPipe[1]);
            ::close(readyPipe[0]);
            receiverProcess(r, stopPipe[0], readyPipe[1]);
        }));
    ::close(stopPipe[0]);
    ::close(readyPipe[1]);
    for (int r = 0; r < kReceivers; ++r) {
        char c;
        if (::read(readyPipe[0], &c, 1) != 1) {
            ::dup2(savedErr, STDERR_FILENO);
            std::fprintf(stderr, "a receiver could not connect\n");
            return 1;
        }
    }

    std::vector<pid_t> hogs;
    for (int h = 0; h < kHogs; ++h)
        hogs.push_back(spawn([] { hogProcess(); }));
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<pid_t> senders;
    for (int s = 0; s < kSenderProcesses; ++s)
        senders.push_back(spawn([&] {
            ::close(stopPipe[1]);
            senderProcess(s, until);
        }));
    senders.push_back(spawn([&] {
        ::close(stopPipe[1]);
        reconnectingProcess(until);
    }));
    senders.push_back(spawn([&] {
        ::close(stopPipe[1]);
        portProcess(until);
    }));
    // Not among the senders: they are neither stopped nor frozen (a stopped holder may
    // make an open fail, and is allowed to).
    std::vector<pid_t> churners;
    const std::string churnBus = "virtual:chaos-churn-" + std::to_string(::getpid());
    for (int c = 0; c < kChurners; ++c)
        churners.push_back(spawn([&, c] {
            ::close(stopPipe[1]);
            churnProcess(c, churnBus, until);
        }));

    // Stops a random sender, or freezes half of them, for 1..20 ms, every 5..50 ms.
    Freezer freezer;
    for (size_t s = 0; s < senders.size() && freezer.usable(); s += 2)
        if (!freezer.add(senders[s])) break;
    std::mt19937 random(seed);
    int stops = 0, freezes = 0;
    while (Clock::now() < until) {
        const pid_t victim = senders[random() % senders.size()];
        // (A caller's own calls last as long as it is held, on top of their wait.)
        const auto hold = std::chrono::microseconds(1000 + random() % 19000);
        if (freezer.usable() && random() % 2) {
            freezer.freeze(true);
            std::this_thread::sleep_for(hold);
            freezer.freeze(false);
            ++freezes;
        } else {
            ::kill(victim, SIGSTOP);
            std::this_thread::sleep_for(hold);
            ::kill(victim, SIGCONT);
            ++stops;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 45));
    }
    int failedChildren = 0;
    for (pid_t s : senders) {
        int status = 0;
        ::waitpid(s, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failedChildren;
    }
    for (pid_t c : churners) {
        int status = 0;
        ::waitpid(c, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failedChildren;
    }
    if (freezer.usable()) freezer.release(senders);
    for (pid_t h : hogs) {
        ::kill(h, SIGKILL);
        ::waitpid(h, nullptr, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the receivers drain their queues
    ::close(stopPipe[1]);
    for (pid_t r : receivers) {
        int status = 0;
        ::waitpid(r, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failedChildren;
    }
    ::dup2(savedErr, STDERR_FILENO);

    // What each sender thread was told, and what each receiver got.
    std::vector<std::vector<uint8_t>> sent(kTags);
    int64_t acknowledged = 0;
    for (int t = 0; t < kTags; ++t) {
        sent[t] = readFile("sent-" + std::to_string(t));
        for (uint8_t r : sent[t])
            acknowledged += r == CAN_OK;
    }
    int64_t lostAcknowledged = 0, receivedButFailed = 0, unknown = 0, torn = 0, reordered = 0;
    for (int r = 0; r < kReceivers; ++r) {
        const std::vector<uint8_t> raw = readFile("received-" + std::to_string(r));
        std::vector<std::vector<bool>> got(kTags);
        for (int t = 0; t < kTags; ++t)
            got[t].assign(sent[t].size(), false);
        for (size_t i = 0; i + 8 <= raw.size(); i += 8) {
            uint32_t tag = 0, seq = 0;
            std::memcpy(&tag, &raw[i], 4);
            std::memcpy(&seq, &raw[i + 4], 4);
            if (seq >= got[tag].size()) {
                ++unknown;
                continue;
            }
            got[tag][seq] = true;
            const uint8_t result = sent[tag][seq];
            if (result == CAN_FAILED || result == CAN_SEND_FULL) ++receivedButFailed;
        }
        for (int t = 0; t < kTags; ++t)
            for (size_t s = 0; s < sent[t].size(); ++s)
                if (sent[t][s] == CAN_OK && !got[t][s]) ++lostAcknowledged;
        const std::vector<uint8_t> f = readFile("faults-" + std::to_string(r));
        int64_t faults[2] = {0, 0};
        if (f.size() == sizeof faults) std::memcpy(faults, f.data(), sizeof faults);
        torn += faults[0];
        reordered += faults[1];
    }
    {
        const std::vector<uint8_t> f = readFile("faults-ports");
        int64_t faults[2] = {0, 0};
        if (f.size() == sizeof faults) std::memcpy(faults, f.data(), sizeof faults);
        torn += faults[0];
    }
    int64_t churnOpens = 0, churnFailed = 0;
    std::string churnWhy;
    for (int c = 0; c < kChurners; ++c) {
        const std::vector<uint8_t> f = readFile("churn-" + std::to_string(c));
        int64_t counts[2] = {0, 0};
        if (f.size() == sizeof counts) std::memcpy(counts, f.data(), sizeof counts);
        churnOpens += counts[0];
        churnFailed += counts[1];
        const std::vector<uint8_t> why = readFile("churn-why-" + std::to_string(c));
        if (churnWhy.empty()) churnWhy.assign(why.begin(), why.end());
    }
    int64_t longest[kKinds] = {}, longestUs = 0;
    for (pid_t s : senders) {
        const std::vector<uint8_t> f = readFile("calls-" + std::to_string(s));
        int64_t us[kKinds] = {};
        if (f.size() == sizeof us) std::memcpy(us, f.data(), sizeof us);
        for (int k = 0; k < kKinds; ++k) {
            longest[k] = std::max(longest[k], us[k]);
            longestUs = std::max(longestUs, us[k]);
        }
    }
    std::printf("stops %d, freezes %d%s\n", stops, freezes,
                freezer.usable() ? "" : (" (the cgroup freezer is skipped: " + freezer.why() + ")").c_str());
    std::printf("acknowledged %lld; lost acknowledged %lld, received though failed %lld, unknown %lld, torn %lld, "
                "duplicated or reordered %lld; children failed %d\n",
                static_cast<long long>(acknowledged), static_cast<long long>(lostAcknowledged),
                static_cast<long long>(receivedButFailed), static_cast<long long>(unknown),
                static_cast<long long>(torn), static_cast<long long>(reordered), failedChildren);
    std::printf("churn: %lld of %lld opens failed%s%s\n", static_cast<long long>(churnFailed),
                static_cast<long long>(churnOpens), churnWhy.empty() ? "" : ", the first: ", churnWhy.c_str());
    for (int k = 0; k < kKinds; ++k)
        std::printf("longest %s: %lld us\n", kKindNames[k], static_cast<long long>(longest[k]));
    const bool ok = acknowledged > 0 && lostAcknowledged == 0 && receivedButFailed == 0 && unknown == 0 &&
                    torn == 0 && reordered == 0 && failedChildren == 0 && churnOpens > 0 && churnFailed == 0 &&
                    longestUs < std::chrono::duration_cast<std::chrono::microseconds>(kHangs).count();
    if (ok) std::filesystem::remove_all(g_dir);
    std::printf("%s\n", ok ? "chaos: passed" : ("chaos: FAILED (logs in " + g_dir + ")").c_str());
    return ok ? 0 : 1;
}
