# SPDX-License-Identifier: MIT
"""Clients that do not keep the protocol: each is cut off alone, while a well-behaved
client on the same bus keeps exchanging frames and the bus keeps its counts."""

import re
import socket
import time

import can
import pytest

from conftest import Client, frame_words, receive_all


def exchange(good, peer, ident):
    """One frame each way between the good client and the peer."""
    good.send(f"< send {ident:03X} 1 5A >")
    m = peer.recv(5)
    assert m is not None and m.arbitration_id == ident and bytes(m.data) == b"\x5a"
    peer.send(can.Message(arbitration_id=ident, is_extended_id=False, data=b"\xa5"))
    assert frame_words(good.element()) == ("frame", f"{ident:03X}", "A5")


def cut_reasons(text):
    return re.findall(r"cut off: (.*)", text)


@pytest.mark.parametrize("garbage, reason", [
    (b"hello\n", "not the protocol"),
    (b"< echo\x01 >", "control character"),
    (b"< open x < open y >", "not the protocol"),
    (b"\xff\xfe\xfd", "not the protocol"),
    (b"< nonsense >" * 16, "16 refused commands"),
    (b"< send 123 9 >" * 16, "16 refused commands"),
])
def test_garbage_cuts_off_its_sender_alone(server, peer, bus_name, garbage, reason):
    good = Client(server.port)
    good.open(bus_name)
    hostile = Client(server.port)
    hostile.open(bus_name)
    hostile.send(garbage)
    assert hostile.closed()
    exchange(good, peer, 0x101)
    assert reason in " ".join(cut_reasons(server.stop()))


def test_an_enormous_line_cuts_off_its_sender_alone(server, peer, bus_name):
    good = Client(server.port)
    good.open(bus_name)
    hostile = Client(server.port)
    hostile.open(bus_name)
    try:
        hostile.send(b"< send 123 8 " + b"1" * (4 << 20))
    except OSError:
        pass  # cut off while it was still sending
    assert hostile.closed()
    exchange(good, peer, 0x102)
    assert any("longer than 256" in r for r in cut_reasons(server.stop()))


def test_half_a_line_then_silence_is_cut_off_while_the_others_go_on(server, peer, bus_name):
    good = Client(server.port)
    good.open(bus_name)
    hostile = Client(server.port)
    hostile.open(bus_name)
    hostile.send("< send 12")
    started = time.monotonic()
    ident = 0x200
    while time.monotonic() - started < 3:
        exchange(good, peer, ident)  # served while the other waits
        ident += 1
        time.sleep(0.05)
    assert hostile.closed(timeout=20)
    exchange(good, peer, 0x103)
    assert any("half an element" in r for r in cut_reasons(server.stop()))


def test_a_client_that_never_reads_while_the_bus_floods_is_cut_off_alone(server, peer, bus_name):
    good = Client(server.port)
    good.open(bus_name)
    sleeper = socket.socket()
    sleeper.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sleeper.connect(("127.0.0.1", server.port))
    sleeper.sendall(f"< open {bus_name} >< rawmode >".encode())
    time.sleep(0.1)
    count, batch = 40000, 1000
    got = 0
    for start in range(0, count, batch):
        for i in range(start, start + batch):
            peer.send(can.Message(arbitration_id=i % 0x800, is_extended_id=False, data=i.to_bytes(8, "big")))
        for i in range(start, start + batch):
            word, ident, data = frame_words(good.element())
            assert int(data, 16) == i, f"frame {i} out of order or lost"
            got += 1
    assert got == count
    text = server.stop()
    assert any("did not read" in r for r in cut_reasons(text)), text
    assert re.search(rf"{count} frames received, 0 sent for clients, 0 not sent, 0 dropped, 0 lost", text), text
    sleeper.close()


def test_200_connections_at_once_are_held_to_the_limit_and_the_admitted_are_served(server, peer, bus_name):
    clients = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(200)]
    greetings = []
    for s in clients:
        data = b""
        while not data.endswith(b">"):
            part = s.recv(256)
            if not part:
                break
            data += part
        greetings.append(data.decode())
    admitted = [s for s, g in zip(clients, greetings) if g == "< hi >"]
    refused = [g for g in greetings if g != "< hi >"]
    assert len(admitted) == 32
    assert set(refused) == {"< error too many clients >"}
    # An admitted one works as any client does.
    first = Client(sock=admitted[0])
    first.send(f"< open {bus_name} >< rawmode >")
    first.expect("< ok >")
    first.expect("< ok >")
    exchange(first, peer, 0x104)
    for s in clients:
        s.close()
    # Their places free again.
    deadline = time.monotonic() + 10
    while True:
        c = Client(server.port)
        first = c.element()
        if first == "< hi >" or time.monotonic() > deadline:
            break
        c.close()
        time.sleep(0.1)
    assert first == "< hi >"
    assert "168 connections refused (at most 32 clients)" in server.stop()
