# SPDX-License-Identifier: MIT
"""Benchmark of the socketcand routes, all in one run on this machine's loopback:

  latency     frames at 1,000 a second, each carrying its send time (CLOCK_REALTIME, ns),
              from a node on a virtual bus to a receiver: on the same bus (the baseline),
              through `serve` to a socketcand client reading the protocol's text, through
              `serve` to a port of the socketcand:// binding, and through two `link`s
              joined by socat to a second bus. Prints p50 and p99 of each, and what each
              route adds to the baseline.
  throughput  frames paced onto the served bus at rising rates; one, then eight socketcand
              clients (processes of their own) count what reaches them. Prints the frames
              each got at each rate, and the highest rate every client kept whole.
  saturation  a 1 Mbit/s wire bus kept full by three `qbe2650-can gen -g 0` (8-byte
              frames counting in their data) served to one raw client: the frames that
              reached it of those sent, whether each sender's came in order, the rate the
              bus carried on its own clock beside the wire's bounds for such frames (111
              to 135 bits each), and the share of that time the bus was busy (the frames'
              exact bits).

Usage: /usr/bin/python3 bench/socketcand_bench.py <build-dir> [latency-frames] [flood-frames]
(defaults 3000 and 50000; the saturation run sends 20000). Needs python-can and socat."""

import ctypes
import os
import re
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = os.path.abspath(sys.argv[1])
LAT_FRAMES = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
FLOOD = int(sys.argv[3]) if len(sys.argv) > 3 else 50000
SENDERS = 3  # gen processes keeping the saturated bus full, identifiers 0x100 on
TOOL = os.path.join(build, "bin", "qbe2650-can")
sys.path.insert(0, os.path.join(build, "python"))
runtime = tempfile.mkdtemp(prefix="qbe-bench-socketcand.")
os.chmod(runtime, 0o700)
os.environ["XDG_RUNTIME_DIR"] = runtime

import can  # noqa: E402  (after the runtime folder is set)


def serve(bus, *options):
    p = subprocess.Popen([TOOL, "serve", "-p", "0", *options, f"virtual:{bus}"], stderr=subprocess.PIPE, text=True)
    while True:
        line = p.stderr.readline()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+):", line)
        if m:
            return p, int(m.group(1))
        if not line:
            raise SystemExit("serve did not start")


class RawClient:
    """A socketcand client in raw mode reading the protocol's text."""

    def __init__(self, port, bus):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self._expect(b"< hi >")
        self.s.sendall(f"< open {bus} >".encode())
        self._expect(b"< ok >")
        self.s.sendall(b"< rawmode >")
        self._expect(b"< ok >")

    def _expect(self, text):
        while text not in self.buf:
            self.buf += self.s.recv(4096)
        self.buf = self.buf.split(text, 1)[1]

    def frames(self, timeout):
        """The data words of the frames that came, as they come."""
        while True:
            while b">" in self.buf:
                element, self.buf = self.buf.split(b">", 1)
                words = element.split()
                if len(words) >= 4 and words[1] == b"frame":
                    yield words[4] if len(words) > 4 else b""
            r, _, _ = select.select([self.s], [], [], timeout)
            if not r:
                return
            data = self.s.recv(65536)
            if not data:
                return
            self.buf += data


def sender(bus, count, rate):
    node = can.Bus(interface="qbe2650", channel=f"virtual:{bus}")
    start = time.monotonic()
    for i in range(count):
        wait = start + i / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        node.send(can.Message(arbitration_id=0x123, is_extended_id=False,
                              data=time.time_ns().to_bytes(8, "big")))
    node.shutdown()


def percentiles(samples):
    samples = sorted(samples)
    return samples[len(samples) // 2], samples[min(len(samples) - 1, int(len(samples) * 0.99))]


def measure(name, receive):
    """receive(count) yields send times of the frames as they arrive."""
    bus = f"lat-{name}-{os.getpid()}"
    _, recv, cleanup = receive(bus)
    # serve holds a raw client's first frames 20 ms after its reply to rawmode; the
    # frames measured come later.
    time.sleep(0.2)
    t = threading.Thread(target=sender, args=(bus, LAT_FRAMES, 1000.0))
    t.start()
    lat = []
    for sent in recv(LAT_FRAMES):
        lat.append((time.time_ns() - sent) / 1000.0)
    t.join()
    cleanup()
    return lat


def direct(bus):
    rx = can.Bus(interface="qbe2650", channel=f"virtual:{bus}")
    return None, _recv_of(rx), rx.shutdown


def through_serve(bus):
    p, port = serve(bus)
    c = RawClient(port, bus)

    def recv(n):
        for i, word in enumerate(c.frames(5)):
            yield int(word, 16)
            if i + 1 == n:
                return

    def cleanup():
        c.s.close()
        p.terminate()
        p.wait()
    return None, recv, cleanup


def through_backend(bus):
    p, port = serve(bus)
    rx = can.Bus(interface="qbe2650", channel=f"socketcand://127.0.0.1:{port}/{bus}")

    def cleanup():
        rx.shutdown()
        p.terminate()
        p.wait()
    return None, _recv_of(rx), cleanup


def _recv_of(rx):
    def recv(n):
        for _ in range(n):
            m = rx.recv(5)
            if m is None:
                return
            yield int.from_bytes(m.data, "big")
    return recv


def through_link(bus):
    far = bus + "-far"
    rx = can.Bus(interface="qbe2650", channel=f"virtual:{far}")
    socat = subprocess.Popen(["socat", f"EXEC:'{TOOL} link virtual:{bus}'", f"EXEC:'{TOOL} link virtual:{far}'"],
                             stderr=subprocess.DEVNULL)
    # Both links on their buses: a frame sent on the far bus reaches the near one.
    probe = can.Bus(interface="qbe2650", channel=f"virtual:{bus}")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        rx.send(can.Message(arbitration_id=0x7FF, is_extended_id=False))
        if probe.recv(0.2) is not None:
            break
    probe.shutdown()
    while rx.recv(0.1) is not None:
        pass

    def cleanup():
        rx.shutdown()
        socat.terminate()
        socat.wait()
    return None, _recv_of(rx), cleanup


READER = """
import socket, select, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
b = b""
def expect(t):
    global b
    while t not in b:
        b += s.recv(4096)
    b = b.split(t, 1)[1]
expect(b"< hi >"); s.sendall(b"< open %s >" % sys.argv[2].encode()); expect(b"< ok >")
s.sendall(b"< rawmode >"); expect(b"< ok >")
print("ready", flush=True)
n = b.count(b"< frame")
while True:
    r, _, _ = select.select([s], [], [], 2)
    if not r:
        break
    d = s.recv(1 << 20)
    if not d:
        break
    n += d.count(b"< frame")
print(n, flush=True)
"""


def paced_flood(clients, rate, count):
    """`count` frames at `rate` a second (in 1 ms slices) onto a served bus; what each of
    `clients` socketcand clients got, and the server's closing line."""
    # The server's own top is what this measures, so the bus is an ideal one: a wire bus at
    # 250 kbit/s would end the ladder at the wire's rate, about 2,000 frames/s.
    bus = f"flood{clients}-{rate}-{os.getpid()}"
    p, port = serve(bus + "?ideal")
    readers = [subprocess.Popen([sys.executable, "-c", READER, str(port), bus], stdout=subprocess.PIPE, text=True)
               for _ in range(clients)]
    for r in readers:
        assert r.stdout.readline().strip() == "ready"
    node = can.Bus(interface="qbe2650", channel=f"virtual:{bus}?ideal")
    msg = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(8))
    start = time.monotonic()
    per_slice = max(1, rate // 1000)
    sent = 0
    while sent < count:
        due = start + sent / rate
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        for _ in range(min(per_slice, count - sent)):
            node.send(msg)
            sent += 1
    achieved = count / (time.monotonic() - start)
    node.shutdown()
    got = [int(r.stdout.readline()) for r in readers]
    for r in readers:
        r.wait()
    p.terminate()
    _, err = p.communicate()
    return got, achieved, err.strip().splitlines()[-1].split(": ", 1)[-1]


def saturated_wire(count=20000):
    """`count` frames keeping a 1 Mbit/s wire bus full, read by one raw client:
    (frames that came, in order?, frames a second on the bus's clock)."""
    bus = f"saturated-{os.getpid()}"
    p, port = serve(bus, "-b", "1000000")
    c = RawClient(port, bus)
    gens = [subprocess.Popen([TOOL, "gen", f"virtual:{bus}@1000000", "-g", "0", "-n",
                              str(len(range(t, count, SENDERS))), "-I", f"{0x100 + t:03X}", "-L", "8", "-D", "i"],
                             stderr=subprocess.DEVNULL) for t in range(SENDERS)]
    got, times = [], []
    while len(got) < count:
        while b">" in c.buf and len(got) < count:
            element, c.buf = c.buf.split(b">", 1)
            words = element.split()
            if len(words) >= 5 and words[1] == b"frame":
                got.append((int(words[2], 16), bytes.fromhex(words[4].decode())))
                times.append(float(words[3]))
        if len(got) == count:
            break
        r, _, _ = select.select([c.s], [], [], 5)
        data = c.s.recv(65536) if r else b""
        if not data:
            break
        c.buf += data
    for g in gens:
        g.wait()
    c.s.close()
    p.terminate()
    p.wait()
    span = times[-1] - times[0] if len(times) > 1 else 0.0
    rate = (len(times) - 1) / span if span > 0 else 0.0
    # The wire's own time for the frames after the first (their exact bits, stuff bits
    # counted, at 1 bit/us): the share of the span the bus was busy.
    busy = sum(frame_bits(d, ident) for ident, d in got[1:]) * 1e-6
    ordered = all([int.from_bytes(d, "little") for ident, d in got if ident == 0x100 + t] ==
                  list(range(len(range(t, count, SENDERS)))) for t in range(SENDERS))
    return len(got), ordered, rate, busy / span if span > 0 else 0.0


def frame_bits(data, ident):
    """The exact bits of a standard data frame on the wire (CAN_Port_FrameBits)."""
    from qbe2650_can import _library
    msg = _library.CAN_MSG(IDE=0, ID=ident, DLC=len(data), RTR=0)
    msg.Data[:len(data)] = list(data)
    bits = ctypes.c_uint32()
    lib = _library.library()
    lib.CAN_Port_FrameBits.argtypes = [ctypes.POINTER(_library.CAN_MSG), ctypes.c_int32, ctypes.POINTER(ctypes.c_uint32)]
    lib.CAN_Port_FrameBits.restype = ctypes.c_int32
    assert lib.CAN_Port_FrameBits(ctypes.byref(msg), 0, ctypes.byref(bits)) == 1  # CAN_OK
    return bits.value


def main():
    load = os.getloadavg()
    print(f"socketcand routes on loopback; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, "
          f"{os.cpu_count()} processors")
    print(f"latency: {LAT_FRAMES} frames at 1000/s, microseconds from send to receive")
    routes = [("virtual bus (baseline)", direct), ("serve, raw client", through_serve),
              ("serve + socketcand:// port", through_backend), ("link + socat + link", through_link)]
    base = None
    for name, route in routes:
        lat = measure(name.split()[0].replace(",", ""), route)
        if len(lat) < LAT_FRAMES:
            print(f"  {name:28s} only {len(lat)} of {LAT_FRAMES} frames arrived")
            continue
        p50, p99 = percentiles(lat)
        if base is None:
            base = (p50, p99)
            print(f"  {name:28s} p50 {p50:8.1f}  p99 {p99:8.1f}")
        else:
            print(f"  {name:28s} p50 {p50:8.1f}  p99 {p99:8.1f}   added p50 {p50 - base[0]:8.1f}  p99 {p99 - base[1]:8.1f}")
    print(f"throughput: {FLOOD} frames of 8 bytes paced onto the served bus, doubling the rate until a client "
          f"misses one")
    for clients in (1, 8):
        best, lost = None, False
        for rate in (5000, 10000, 20000, 40000, 80000, 160000, 320000):
            got, achieved, server_line = paced_flood(clients, rate, FLOOD)
            whole = all(n == FLOOD for n in got)
            print(f"  {clients} client(s) at {rate:>6}/s (sent at {achieved:,.0f}/s): frames per client "
                  f"{min(got)}..{max(got)}{'' if whole else '  LOSS'}; server: {server_line}")
            if not whole:
                lost = True
                break
            best = achieved
        print(f"  {clients} client(s) kept every frame up to {best or 0:,.0f} frames/s"
              + ("" if lost else " (no loss at any rate tried: the sender's own top)"))
    n, ordered, rate, busy = saturated_wire()
    print(f"saturation: a 1 Mbit/s wire bus kept full by three gen, one raw client: {n} of 20000 frames, "
          f"{'in order' if ordered else 'OUT OF ORDER'}; the bus carried {rate:,.0f} frames/s on its clock "
          f"(8-byte frames of 111 to 135 bits: 7,407 to 9,009 frames/s), busy {busy:.3f} of the time")


main()
