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
