# SPDX-License-Identifier: MIT
"""python-can's own programs run as programs on the interface qbe2650, against
qbe2650-can: nothing imports the plugin for them (the entry point finds it)."""

import glob
import os
import selectors
import signal
import subprocess
import sys
import time
import uuid

import can
import pytest

TOOL = os.environ["QBE_TOOL"]


def new_bus():
    # Not ending in digits: python-can's BLF writer takes a channel name's trailing number
    # as the file's channel, and fails on one above 65534 ("py-...1234567").
    return "py-" + uuid.uuid4().hex[:12] + "-bus"


def wait_for_line(stream, text, timeout=20.0):
    """Reads lines of `stream` until one holds `text`; returns what was read."""
    seen = []
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    while True:
        if not selector.select(timeout):
            raise AssertionError(f"no line with {text!r} within {timeout} s; read: {seen}")
        line = stream.readline()
        if not line:
            raise AssertionError(f"stream ended before a line with {text!r}; read: {seen}")
        seen.append(line)
        if text in line:
            return seen


def wait_until_idle(pid, still=0.5, timeout=60.0):
    """Waits until process `pid` used no processor time for `still` seconds and none of
    its threads is runnable: a logger that has taken every queued frame waits in its
    receive. (A thread starved of the processor on a loaded machine uses no time either,
    but it is runnable.)"""
    def sample():
        ticks, runnable = 0, False
        for stat in glob.glob(f"/proc/{pid}/task/*/stat"):
            try:
                with open(stat, encoding="ascii") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except FileNotFoundError:  # a thread that ended meanwhile
                continue
            runnable = runnable or fields[0] == "R"
            ticks += int(fields[11]) + int(fields[12])  # utime + stime
        return ticks, runnable

    end = time.monotonic() + timeout
    last, _ = sample()
    while time.monotonic() < end:
        time.sleep(still)
        now, runnable = sample()
        if now == last and not runnable:
            return
        last = now
    raise AssertionError(f"process {pid} still busy after {timeout} s")


@pytest.mark.parametrize("suffix", [".log", ".blf"])
def test_logger_records_all_that_gen_sends_in_order(tmp_path, suffix):
    bus = new_bus()
    out = tmp_path / f"lab{suffix}"
    count = 2000
    logger = subprocess.Popen([sys.executable, "-u", "-m", "can.logger", "-i", "qbe2650", "-c", f"virtual:{bus}",
                               "-f", str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for_line(logger.stdout, "Connected to Qbe2650Bus")
        subprocess.run([TOOL, "gen", f"virtual:{bus}", "-g", "0", "-n", str(count), "-I", "i", "-D", "i", "-L", "8"],
                       check=True, timeout=60, capture_output=True)
        wait_until_idle(logger.pid)
    finally:
        logger.send_signal(signal.SIGINT)
        rest, _ = logger.communicate(timeout=30)
    assert logger.returncode == 0, rest

    frames = list(can.LogReader(str(out)))
    assert len(frames) == count
    for i, msg in enumerate(frames):
        assert (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame) == (i % 0x800, False, False), i
        assert bytes(msg.data) == i.to_bytes(8, "little"), i
    stamps = [m.timestamp for m in frames]
    assert stamps == sorted(stamps)


def test_player_replays_a_log_that_dump_shows_identically(tmp_path):
    bus = new_bus()
    frames = ["123#DEADBEEF", "1ABCDEF0#1122", "123#R", "1ABCDEF0#R3", "7FF#", "000#0102030405060708"]
    log = tmp_path / "replay.log"
    log.write_text("".join(f"(1700000000.{i * 1000:06d}) {bus} {f}\n" for i, f in enumerate(frames)))
    dump = subprocess.Popen([TOOL, "dump", f"virtual:{bus}", "-L", "-n", str(len(frames)), "-T", "30000"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_line(dump.stderr, "connected to")
        player = subprocess.run([sys.executable, "-m", "can.player", "-i", "qbe2650", "-c", f"virtual:{bus}",
                                 str(log)], capture_output=True, text=True, timeout=60)
        assert player.returncode == 0, player.stdout + player.stderr
        shown, _ = dump.communicate(timeout=30)
    finally:
        if dump.poll() is None:
            dump.kill()
            dump.wait()
    assert dump.returncode == 0
    assert [line.split(" ", 1)[1] for line in shown.splitlines()] == [f"{bus} {f}" for f in frames]


CLASSIC_RECEIVER = """
import ctypes, sys
from qbe2650_can import _location
lib = ctypes.CDLL(_location.path() or "libQBE2650_CAN.so.1")
class MSG(ctypes.LittleEndianStructure):
    _pack_ = 1
    _fields_ = [("IDE", ctypes.c_uint16), ("Reserved", ctypes.c_uint16), ("ID", ctypes.c_uint32),
                ("DLC", ctypes.c_uint16), ("Data", ctypes.c_uint8 * 8), ("RTR", ctypes.c_uint16)]
assert lib.CAN_Connect(4) == 1 and lib.CAN_SetCANSpeed(int(sys.argv[1])) == 1
print("ready", flush=True)
msg = MSG()
assert lib.CAN_Receive_Block(ctypes.byref(msg)) == 1
print(f"{msg.ID:03X}#{bytes(msg.Data[:msg.DLC]).hex().upper()}", flush=True)
"""


def test_bit_rates_agree_across_the_tool_python_and_a_classic_caller():
    """Nodes at one rate hear each other whoever opened them; a sender at another rate
    is heard by nobody and its frame stays pending."""
    bus = new_bus()
    env = dict(os.environ, QBE2650_CAN_PORT4=f"virtual:{bus}")
    classic = subprocess.Popen([sys.executable, "-c", CLASSIC_RECEIVER, "14"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_line(classic.stdout, "ready")
        with can.Bus(interface="qbe2650", channel=f"virtual:{bus}", bitrate=500000) as python_bus:
            slow = subprocess.run([TOOL, "send", f"virtual:{bus}", "124#22"], capture_output=True, text=True,
                                  timeout=60)
            assert slow.returncode == 1 and "result 2 (pending" in slow.stderr, slow.stderr
            assert python_bus.recv(0.2) is None
            fast = subprocess.run([TOOL, "send", "-b", "500000", "4", "123#11"], env=env, capture_output=True,
                                  text=True, timeout=60)
            assert fast.returncode == 0, fast.stderr
            got = python_bus.recv(2.0)
            assert got is not None and (got.arbitration_id, bytes(got.data)) == (0x123, b"\x11")
        out, err = classic.communicate(timeout=30)
        assert classic.returncode == 0, err
        assert out.splitlines()[-1] == "123#11"
    finally:
        if classic.poll() is None:
            classic.kill()
            classic.wait()
