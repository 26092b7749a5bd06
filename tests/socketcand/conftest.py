# SPDX-License-Identifier: MIT
"""What the socketcand tests share: `qbe2650-can serve` as a process on virtual buses of
their own, a raw protocol client, and a peer on the bus through the interface qbe2650."""

import os
import re
import select
import socket
import subprocess
import time
import uuid

import can
import pytest

TOOL = os.environ["QBE_TOOL"]


def new_bus():
    return "sc-" + uuid.uuid4().hex[:12]


class Server:
    """`qbe2650-can serve` on its own port; `port` is where it listens."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([TOOL, "serve", "-p", "0", *arguments], stderr=subprocess.PIPE, text=True)
        self.lines = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.process.stderr.readline()
            if not line:
                break
            self.lines.append(line)
            found = re.search(r"listening on (\S+):(\d+):", line)
            if found:
                self.host, self.port = found.group(1).strip("[]"), int(found.group(2))
                return
        self.process.kill()
        raise AssertionError(f"serve did not start: {self.lines}")

    def stop(self):
        """Interrupts the server; returns the rest of what it wrote to standard error."""
        if self.process.poll() is None:
            self.process.send_signal(2)
        try:
            rest = self.process.stderr.read()
            self.process.wait(timeout=20)
        finally:
            if self.process.poll() is None:
                self.process.kill()
        self.lines.append(rest)
        return "".join(self.lines)


@pytest.fixture
def bus_name():
    return new_bus()


@pytest.fixture
def server(bus_name):
    s = Server(f"virtual:{bus_name}")
    yield s
    s.stop()


@pytest.fixture
def peer(bus_name):
    """A node on the served bus, through the interface qbe2650."""
    b = can.Bus(interface="qbe2650", channel=f"virtual:{bus_name}")
    yield b
    b.shutdown()


class Client:
    """A socketcand client that speaks the protocol's text directly."""

    def __init__(self, port=None, host="127.0.0.1", sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def send(self, text):
        self.sock.sendall(text.encode("ascii") if isinstance(text, str) else text)

    def element(self, timeout=5.0):
        """The next element the server sent, '<' to '>'; None when the connection ended."""
        deadline = time.monotonic() + timeout
        while True:
            start = self.pending.find(b"<")
            end = self.pending.find(b">", start)
            if start >= 0 and end >= 0:
                assert self.pending[:start].strip() == b"", self.pending
                element, self.pending = self.pending[start:end + 1], self.pending[end + 1:]
                return element.decode("ascii")
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no element within {timeout} s; have {self.pending!r}")
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                try:
                    data = self.sock.recv(65536)
                except ConnectionResetError:
                    data = b""
                if not data:
                    return None
                self.pending += data

    def expect(self, text, timeout=5.0):
        got = self.element(timeout)
        assert got == text, f"expected {text!r}, got {got!r}"

    def open(self, bus, raw=True):
        self.expect("< hi >")
        self.send(f"< open {bus} >")
        self.expect("< ok >")
        if raw:
            self.send("< rawmode >")
            self.expect("< ok >")

    def closed(self, timeout=10.0):
        """True when the server ends the connection within `timeout` (what it sent is skipped)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.element(deadline - time.monotonic()) is None:
                    return True
            except AssertionError:
                return False
        return False

    def close(self):
        self.sock.close()


def frame_words(element):
    """'< frame 123 1.000000 11 >' as ('frame', '123', '11'): the kind, the ID and the data."""
    words = element.strip("<> ").split()
    return words[0], words[1], "".join(words[3:])


def receive_all(bus, count, timeout=30.0):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        m = bus.recv(max(0.0, deadline - time.monotonic()))
        if m is not None:
            got.append(m)
    return got
