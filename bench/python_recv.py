#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Frames per second that python-can's bus.recv() delivers under a flood.

  python_recv.py qbe2650 BINDING TOOL COUNT   the interface qbe2650 on BINDING, fed by
                                              TOOL gen BINDING -g 0 -n COUNT
  python_recv.py socketcan IFNAME TOOL COUNT  python-can's socketcan on IFNAME, fed by
                                              TOOL gen socketcan:IFNAME -g 0 -n COUNT
  python_recv.py virtual COUNT                python-can's virtual bus, fed by a thread
                                              of this process sending COUNT frames

Prints one line: NAME frames=N seconds=S fps=F lost=L, where fps counts from the first
frame received to the last and lost is COUNT - N.
"""

import subprocess
import sys
import threading
import time

import can


def receive(bus, sender_done):
    """Receives until the sender is done and nothing came for half a second."""
    count, first, last = 0, None, None
    while True:
        msg = bus.recv(0.5)
        if msg is None:
            if sender_done():
                break
            continue
        last = time.perf_counter()
        if first is None:
            first = last
        count += 1
    return count, (last - first) if count > 1 else 0.0


def report(name, count, seconds, sent):
    fps = (count - 1) / seconds if seconds > 0 else 0.0
    print(f"{name} frames={count} seconds={seconds:.3f} fps={fps:.0f} lost={sent - count}", flush=True)


def flood_with_gen(name, bus, tool, binding, count):
    gen = subprocess.Popen([tool, "gen", binding, "-g", "0", "-n", str(count)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    received, seconds = receive(bus, lambda: gen.poll() is not None)
    report(name, received, seconds, count)


def main(argv):
    kind = argv[1] if len(argv) > 1 else ""
    if kind == "qbe2650" and len(argv) == 5:
        binding, tool, count = argv[2], argv[3], int(argv[4])
        with can.Bus(interface="qbe2650", channel=binding) as bus:
            flood_with_gen(f"qbe2650:{binding}", bus, tool, binding, count)
            print(f"  port counters {bus.stats}")
    elif kind == "socketcan" and len(argv) == 5:
        ifname, tool, count = argv[2], argv[3], int(argv[4])
        with can.Bus(interface="socketcan", channel=ifname) as bus:
            flood_with_gen(f"socketcan:{ifname}", bus, tool, f"socketcan:{ifname}", count)
    elif kind == "virtual" and len(argv) == 3:
        count = int(argv[2])
        with can.Bus(interface="virtual", channel="bench") as bus, \
                can.Bus(interface="virtual", channel="bench") as sender:
            msg = can.Message(arbitration_id=0x123, data=bytes(8), is_extended_id=False)

            def send_all():
                for _ in range(count):
                    sender.send(msg)

            thread = threading.Thread(target=send_all)
            thread.start()
            received, seconds = receive(bus, lambda: not thread.is_alive())
            thread.join()
            report("virtual (python-can, one process)", received, seconds, count)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
