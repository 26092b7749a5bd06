# SPDX-License-Identifier: MIT
"""qbe2650-can serve against socketcand clients: python-can's own, unmodified, and the
protocol's text written by hand, with a second node on the served virtual bus."""

import socket
import subprocess
import time

import can
import pytest

from conftest import TOOL, Client, Server, frame_words, new_bus, receive_all


def test_python_can_client_exchanges_20000_frames_with_a_virtual_bus_in_order_both_ways(server, peer, bus_name):
    client = can.Bus(interface="socketcand", host="127.0.0.1", port=server.port, channel=bus_name)
    try:
        count, batch = 20000, 500
        # The client's frames to the bus.
        got = []
        for start in range(0, count, batch):
            for i in range(start, start + batch):
                client.send(can.Message(arbitration_id=i % 0x800, is_extended_id=False,
                                        data=i.to_bytes(4, "little")))
            got += receive_all(peer, batch, timeout=10)
            assert len(got) == start + batch, f"{start + batch - len(got)} frames of the client's missing"

        assert [int.from_bytes(m.data, "little") for m in got] == list(range(count))
        assert all(m.arbitration_id == i % 0x800 and not m.is_extended_id for i, m in enumerate(got))
        # The bus's frames to the client, standard and extended.
        got = []
        for start in range(0, count, batch):
            for i in range(start, start + batch):
                peer.send(can.Message(arbitration_id=0x1ABCDE00 + i % 256 if i % 2 else i % 0x800,
                                      is_extended_id=bool(i % 2), data=i.to_bytes(4, "big")))
            got += receive_all(client, batch, timeout=10)
            assert len(got) == start + batch, f"{start + batch - len(got)} frames of the bus missing"

        assert [int.from_bytes(m.data, "big") for m in got] == list(range(count))
        assert all(m.arbitration_id == (0x1ABCDE00 + i % 256 if i % 2 else i % 0x800) for i, m in enumerate(got))
    finally:
        client.shutdown()


@pytest.mark.parametrize("text, kind, extended, remote, dlc, data", [
    ("< send 123 0 >", "frame", False, False, 0, b""),
    ("< send 7FF 8 11 22 33 44 55 66 77 88 >", "frame", False, False, 8, bytes.fromhex("1122334455667788")),
    ("< send 1AAAAAAA 2 1 F1 >", "frame", True, False, 2, b"\x01\xf1"),
    ("< sendrtr 123 4 >", "rtr", False, True, 4, b""),
    ("< sendrtr 1AAAAAAA 2 >", "rtr", True, True, 2, b""),
])
def test_raw_mode_carries_standard_extended_and_remote_frames_both_ways(server, peer, bus_name, text, kind,
                                                                         extended, remote, dlc, data):
    c = Client(server.port)
    c.open(bus_name)
    c.send(text)
    m = peer.recv(5)
    assert m is not None
    assert (m.is_extended_id, m.is_remote_frame, m.dlc) == (extended, remote, dlc)
    assert bytes(m.data) == data
    # The same frame back from the bus.
    peer.send(m)
    got = c.element()
    word, ident, payload = frame_words(got)
    assert word == kind
    assert ident == text.split()[2]
    assert payload == (str(dlc) if remote else data.hex().upper())
    c.close()


def test_a_clients_frames_reach_the_other_clients_of_its_bus_not_itself(server, peer, bus_name):
    a, b = Client(server.port), Client(server.port)
    a.open(bus_name)
    b.open(bus_name)
    a.send("< send 321 1 AA >")
    assert frame_words(b.element()) == ("frame", "321", "AA")
    peer.send(can.Message(arbitration_id=0x111, is_extended_id=False, data=b"\x01"))
    # a sees the bus's frame, and nothing of its own before it.
    assert frame_words(a.element()) == ("frame", "111", "01")
    a.close()
    b.close()


def test_before_a_bus_is_open_bit_rate_and_control_mode_are_set_or_refused(bus_name):
    other = new_bus()
    s = Server(f"virtual:{bus_name}")
    try:
        cases = [
            (f"< {bus_name} B 125000 0 0 0 0 0 0 0 >", "< ok >"),
            (f"< {bus_name} B 123456 0 0 0 0 0 0 0 >", "< error"),
            (f"< {bus_name} C 0 0 0 >", "< ok >"),
            (f"< {bus_name} C 1 0 0 >", "< error"),
            (f"< {other} B 125000 0 0 0 0 0 0 0 >", "< error"),  # a bus it does not serve
            ("< send 123 0 >", "< error"),
            ("< echo >", "< echo >"),
        ]
        c = Client(s.port)
        c.expect("< hi >")
        for text, reply in cases:
            c.send(text)
            assert c.element().startswith(reply), text
        c.send(f"< open {bus_name} >")
        c.expect("< ok >")
        c.send("< rawmode >")
        c.expect("< ok >")
        # The served port now runs at 125 kbit/s: a node at 250 kbit/s is not heard, one at 125 is.
        slow = can.Bus(interface="qbe2650", channel=f"virtual:{bus_name}", bitrate=125000)
        fast = can.Bus(interface="qbe2650", channel=f"virtual:{bus_name}")
        try:
            fast.send(can.Message(arbitration_id=0x250, is_extended_id=False))
            slow.send(can.Message(arbitration_id=0x125, is_extended_id=False))
            assert frame_words(c.element())[1] == "125"
        finally:
            slow.shutdown()
            fast.shutdown()
        c.close()
        # Only the buses it was given: another bus of this user is refused, and the
        # connection ends as the protocol has it.
        peer_elsewhere = can.Bus(interface="qbe2650", channel=f"virtual:{other}")
        try:
            d = Client(s.port)
            d.expect("< hi >")
            d.send(f"< open {other} >")
            assert d.element().startswith("< error")
            assert d.closed()
        finally:
            peer_elsewhere.shutdown()
    finally:
        s.stop()


def test_broadcast_manager_jobs_add_update_delete(server, peer, bus_name):
    c = Client(server.port)
    c.open(bus_name, raw=False)
    c.send("< add 0 20000 123 2 AA BB >")
    first = receive_all(peer, 3, timeout=10)
    assert [bytes(m.data) for m in first] == [b"\xaa\xbb"] * 3
    assert first[2].timestamp - first[0].timestamp >= 0.03  # every 20 ms, not at once
    c.send("< update 123 1 CC >")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        m = peer.recv(1)
        if m is not None and bytes(m.data) == b"\xcc":
            break
    else:
        pytest.fail("the update never went out")
    c.send("< delete 123 >")
    c.send("< echo >")
    c.expect("< echo >")  # the delete is done: nothing after what is in flight
    time.sleep(0.1)
    while peer.recv(0) is not None:
        pass
    assert peer.recv(0.2) is None
    for bad in ["< delete 123 >", "< update 456 1 00 >", "< add 0 10 123 0 >", "< add 0 0 123 3 11 >"]:
        c.send(bad)
        assert c.element().startswith("< error"), bad
    c.close()


def test_broadcast_manager_subscribe_and_content_filter(server, peer, bus_name):
    c = Client(server.port)
    c.open(bus_name, raw=False)
    c.send("< subscribe 0 0 100 >")
    c.send("< filter 0 0 200 1 F0 >")
    c.send("< echo >")
    c.expect("< echo >")

    def send(ident, data):
        peer.send(can.Message(arbitration_id=ident, is_extended_id=False, data=data))

    send(0x100, b"\x01")
    send(0x300, b"\x01")  # not asked for
    send(0x100, b"\x01")  # a subscription passes repeats
    send(0x200, b"\x10")  # the filter's first frame
    send(0x200, b"\x1f")  # masked bits unchanged
    send(0x200, b"\x20")  # changed
    expected = [("frame", "100", "01"), ("frame", "100", "01"), ("frame", "200", "10"), ("frame", "200", "20")]
    assert [frame_words(c.element()) for _ in expected] == expected
    c.send("< unsubscribe 100 >")
    c.send("< echo >")
    c.expect("< echo >")
    send(0x100, b"\x02")
    c.send("< echo >")
    c.expect("< echo >")
    c.close()


def test_beacon_names_the_served_buses():
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 42000))
    listener.settimeout(10)
    a, b = new_bus(), new_bus()
    s = Server("-B", f"virtual:{a}", f"virtual:{b}")
    try:
        text = listener.recv(65536).decode()
        assert text.startswith("<CANBeacon ")
        assert f"<URL>can://127.0.0.1:{s.port}</URL>" in text
        assert f'<Bus name="{a}"/>' in text and f'<Bus name="{b}"/>' in text
    finally:
        s.stop()
        listener.close()


def test_an_address_other_than_loopback_is_served_with_a_warning_once(bus_name):
    s = Server("-l", "0.0.0.0", f"virtual:{bus_name}")
    try:
        c = Client(s.port)
        c.expect("< hi >")
        c.close()
    finally:
        text = s.stop()
    assert text.count("no authentication") == 1
    assert "ssh -L" in text


def test_python_can_client_connects_while_the_bus_is_busy(server, peer, bus_name):
    # python-can's client reads the reply to rawmode with one receive and compares it
    # whole: frames written right behind the reply would fail its connect.
    import threading
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            peer.send(can.Message(arbitration_id=0x55, is_extended_id=False, data=b"\x01"))
            time.sleep(0.0001)

    t = threading.Thread(target=flood)
    t.start()
    try:
        for _ in range(10):
            client = can.Bus(interface="socketcand", host="127.0.0.1", port=server.port, channel=bus_name)
            try:
                assert client.recv(5) is not None
            finally:
                client.shutdown()
    finally:
        stop.set()
        t.join()


def keep_full(channel, count, senders=3):
    """`count` 8-byte frames onto `channel` at 1 Mbit/s from `senders` gen processes, each
    keeping its mailboxes full, with identifiers 0x100 on and counting data, so that the bus
    always has a frame waiting; a node's frames leave in the order it sent them."""
    return [subprocess.Popen([TOOL, "gen", f"{channel}@1000000", "-g", "0", "-n", str(len(range(t, count, senders))),
                              "-I", f"{0x100 + t:03X}", "-L", "8", "-D", "i"], stderr=subprocess.PIPE, text=True)
            for t in range(senders)]


def test_a_saturated_1_mbit_wire_bus_reaches_a_client_whole_and_in_order(bus_name):
    count, senders = 3000, 3
    s = Server("-b", "1000000", f"virtual:{bus_name}")
    client, gens = None, []
    try:
        client = Client(s.port)
        client.open(bus_name)
        gens = keep_full(f"virtual:{bus_name}", count, senders)
        got = []
        while len(got) < count:
            element = client.element(timeout=20)
            assert element is not None, f"the connection ended after {len(got)} frames"
            got.append(frame_words(element))
        for g in gens:
            _, err = g.communicate(timeout=60)
            assert g.returncode == 0, err
    finally:
        for g in gens:
            if g.poll() is None:
                g.kill()
        if client:
            client.close()
        text = s.stop()
    assert all(kind == "frame" for kind, _, _ in got)
    for t in range(senders):
        mine = [int.from_bytes(bytes.fromhex(data), "little") for _, ident, data in got if ident == f"{0x100 + t:03X}"]
        assert mine == list(range(len(range(t, count, senders)))), f"gen -I {0x100 + t:03X}"
    assert f"{count} frames received, 0 sent for clients, 0 not sent, 0 dropped, 0 lost" in text, text
