# SPDX-License-Identifier: MIT
"""The library's binding socketcand://HOST:PORT/BUS, through the tool and through Python
(the interface qbe2650): against qbe2650-can serve and against a small socketcand server
written for the tests from the protocol's description."""

import subprocess

import can
import pytest

from conftest import TOOL, receive_all
from mini_server import MiniServer


@pytest.fixture
def mini():
    s = MiniServer(buses=("can0",))
    yield s
    s.close()


def remote(port, bus):
    return can.Bus(interface="qbe2650", channel=f"socketcand://127.0.0.1:{port}/{bus}")


FRAMES = [
    can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x11\x22"),
    can.Message(arbitration_id=0x7FF, is_extended_id=False, data=b""),
    can.Message(arbitration_id=0x1ABCDEF0, is_extended_id=True, data=bytes(range(8))),
    can.Message(arbitration_id=0x321, is_extended_id=False, is_remote_frame=True, dlc=3),
    can.Message(arbitration_id=0x1AAAAAAA, is_extended_id=True, is_remote_frame=True, dlc=0),
]


def same(a, b):
    return (a.arbitration_id, a.is_extended_id, a.is_remote_frame, a.dlc, bytes(a.data) if not a.is_remote_frame else b"") == \
           (b.arbitration_id, b.is_extended_id, b.is_remote_frame, b.dlc, bytes(b.data) if not b.is_remote_frame else b"")


def test_python_through_the_binding_and_serve_exchange_frames_with_a_virtual_bus(server, peer, bus_name):
    port = remote(server.port, bus_name)
    try:
        for m in FRAMES:
            port.send(m)
        got = receive_all(peer, len(FRAMES), timeout=10)
        assert len(got) == len(FRAMES) and all(same(a, b) for a, b in zip(got, FRAMES))
        for m in FRAMES:
            peer.send(m)
        got = receive_all(port, len(FRAMES), timeout=10)
        assert len(got) == len(FRAMES) and all(same(a, b) for a, b in zip(got, FRAMES))
        # Many, in order, both ways.
        count = 2000
        for i in range(count):
            port.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=i.to_bytes(2, "big")))
        got = receive_all(peer, count, timeout=30)
        assert [int.from_bytes(m.data, "big") for m in got] == list(range(count))
        for i in range(count):
            peer.send(can.Message(arbitration_id=0x200, is_extended_id=False, data=i.to_bytes(2, "big")))
        got = receive_all(port, count, timeout=30)
        assert [int.from_bytes(m.data, "big") for m in got] == list(range(count))
    finally:
        port.shutdown()


def test_the_tool_through_the_binding_sends_and_dumps(server, peer, bus_name):
    binding = f"socketcand://127.0.0.1:{server.port}/{bus_name}"
    sent = subprocess.run([TOOL, "send", binding, "123#DEADBEEF", "1ABCDEF0#R2"], capture_output=True, text=True,
                          timeout=30)
    assert sent.returncode == 0, sent.stderr
    got = receive_all(peer, 2, timeout=10)
    assert [(m.arbitration_id, m.is_remote_frame, m.dlc) for m in got] == [(0x123, False, 4), (0x1ABCDEF0, True, 2)]
    dump = subprocess.Popen([TOOL, "dump", "-n", "2", "-L", binding], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        while "connected" not in dump.stderr.readline():
            pass
        peer.send(can.Message(arbitration_id=0x456, is_extended_id=False, data=b"\x01"))
        peer.send(can.Message(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=b""))
        out, _ = dump.communicate(timeout=30)
    finally:
        dump.kill()
    assert [line.split()[-1] for line in out.splitlines()] == ["456#01", "1FFFFFFF#"]


def test_against_a_server_from_the_protocols_description(mini):
    port = remote(mini.port, "can0")
    try:
        mini.wait_client()
        for m in FRAMES:
            port.send(m)
        assert mini.wait_received(len(FRAMES)) == [
            "send 123 2 11 22", "send 7FF 0", "send 1ABCDEF0 8 00 01 02 03 04 05 06 07", "sendrtr 321 3",
            "sendrtr 1AAAAAAA 0"]
        # Frames as the description writes them, and with the data bytes run together.
        mini.push("< frame 123 23.424242 11 22 33 44 >< frame 1AAAAAAA 24.000001 F1 >"
                  "< rtr 7FF 25.5 4 >< frame 000 26.000000 >")
        got = receive_all(port, 4, timeout=10)
        assert [(m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc, bytes(m.data)) for m in got] == [
            (0x123, False, False, 4, b"\x11\x22\x33\x44"), (0x1AAAAAAA, True, False, 1, b"\xf1"),
            (0x7FF, False, True, 4, b""), (0, False, False, 0, b"")]
        assert [m.timestamp for m in got] == pytest.approx([23.424242, 24.000001, 25.5, 26.0])
    finally:
        port.shutdown()


def test_error_frames_reach_the_tool(mini):
    dump = subprocess.Popen([TOOL, "dump", "-e", "-n", "2", f"socketcand://127.0.0.1:{mini.port}/can0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        mini.wait_client()
        # A controller problem (class 0x4, receive error warning) and a frame after it.
        mini.push("< error 00000004 1.000000 00 04 00 00 00 00 00 00 >< frame 100 2.000000 AA >")
        out, err = dump.communicate(timeout=30)
    finally:
        dump.kill()
    lines = out.splitlines()
    assert len(lines) == 2, (out, err)
    assert "ERRORFRAME" in lines[0] and "20000004" in lines[0]
    assert "100" in lines[1] and "AA" in lines[1]


def test_a_dropped_connection_is_a_lost_bus_said_once(mini):
    dump = subprocess.Popen([TOOL, "dump", f"socketcand://127.0.0.1:{mini.port}/can0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        mini.wait_client()
        mini.push("< frame 100 2.000000 AA >")
        mini.drop()
        out, err = dump.communicate(timeout=30)
    finally:
        dump.kill()
    assert dump.returncode == 1
    assert "AA" in out  # what came before the loss is handed over
    assert err.count("closed the connection") == 1, err


@pytest.mark.parametrize("binding, reason", [
    ("socketcand://127.0.0.1:1/can0", "cannot reach the socketcand server at 127.0.0.1:1"),
    ("socketcand://127.0.0.1:{port}/nope", "answered '< error could not open bus >' to '< open nope >'"),
    ("socketcand://127.0.0.1:{port}/", "a bus name has 1 to 16 characters"),
    ("socketcand://127.0.0.1:99999/can0", "a port is 1 to 65535"),
    ("socketcand://127.0.0.1", "must be socketcand://HOST[:PORT]/BUS"),
    ("socketcand://:29536/can0", "no host"),
    ("socketcand://[::1/can0", "an IPv6 address ends with ']'"),
])
def test_bindings_that_cannot_open_say_why(mini, binding, reason):
    run = subprocess.run([TOOL, "send", binding.format(port=mini.port), "123#"], capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 1
    assert reason in run.stderr, run.stderr


def test_a_server_that_never_answers_is_given_up_on_with_the_reason():
    import socket
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)  # the kernel completes the connection; nobody ever writes
    try:
        run = subprocess.run([TOOL, "send", f"socketcand://127.0.0.1:{silent.getsockname()[1]}/can0", "123#"],
                             capture_output=True, text=True, timeout=30)
    finally:
        silent.close()
    assert run.returncode == 1
    assert "did not answer within 3 s" in run.stderr, run.stderr
