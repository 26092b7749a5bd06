# SPDX-License-Identifier: MIT
"""The interface qbe2650 through python-can: frames, timeouts, filters, options."""

import ctypes
import json
import os
import signal
import subprocess
import sys
import threading
import time
import uuid

import can
import pytest
import qbe2650_can
from qbe2650_can import _library


def new_channel():
    return "virtual:py-" + uuid.uuid4().hex[:12]


def open_bus(channel, **options):
    return can.Bus(interface="qbe2650", channel=channel, **options)


@pytest.fixture
def channel():
    return new_channel()


@pytest.fixture
def pair(channel):
    a, b = open_bus(channel), open_bus(channel)
    yield a, b
    a.shutdown()
    b.shutdown()


FRAMES = [
    can.Message(arbitration_id=0x123, data=[0xDE, 0xAD, 0xBE, 0xEF], is_extended_id=False),
    can.Message(arbitration_id=0x1ABCDEF0, data=[0x11, 0x22], is_extended_id=True),
    can.Message(arbitration_id=0x7FF, is_remote_frame=True, dlc=3, is_extended_id=False),
    can.Message(arbitration_id=0x1FFFFFFF, is_remote_frame=True, dlc=8, is_extended_id=True),
    can.Message(arbitration_id=0x000, data=[], is_extended_id=False),
    can.Message(arbitration_id=0x100, data=[1, 2, 3, 4, 5, 6, 7, 8], is_extended_id=False),
]


def frame_of(msg):
    """What a frame is on the wire, for comparing."""
    return (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.dlc,
            b"" if msg.is_remote_frame else bytes(msg.data))


def drain(bus, wait=0.2):
    got = []
    while (msg := bus.recv(wait)) is not None:
        got.append(msg)
    return got


def test_frames_both_ways_in_order_with_times_and_channel(pair, channel):
    for sender, receiver in (pair, pair[::-1]):
        before = time.time()
        for msg in FRAMES:
            sender.send(msg)
        got = [receiver.recv(2.0) for _ in FRAMES]
        # A frame's time is when it was on the bus: after its send began, before it came.
        after = time.time()
        assert [frame_of(m) for m in got if m] == [frame_of(m) for m in FRAMES]
        for m in got:
            assert m.channel == channel
            assert m.is_rx
            assert before <= m.timestamp <= after
        stamps = [m.timestamp for m in got]
        assert stamps == sorted(stamps)
        assert sender.recv(0.05) is None, "a bus received its own frame"


def test_frames_sent_back_to_back_all_go_out_before_the_bus_shuts_down(channel):
    """On a wire bus a frame that finds the bus busy waits in a mailbox, which python-can
    counts as sent: shutting the bus down right after the sends loses none of them."""
    with open_bus(channel) as receiver:
        sender = open_bus(channel)
        for msg in FRAMES:
            sender.send(msg)
        sender.shutdown()
        assert [frame_of(m) for m in drain(receiver)] == [frame_of(m) for m in FRAMES]


SENDER = r"""
import can, json, sys, time
frames = [can.Message(**f) for f in json.loads(sys.argv[2])]
times = []
with can.Bus(interface="qbe2650", channel=sys.argv[1]) as bus:
    for i, msg in enumerate(frames):
        time.sleep(0.02)
        before = time.time()
        bus.send(msg)
        times.append((before, time.time()))
print(json.dumps(times))
"""


def test_frames_from_second_process_carry_their_send_times(channel):
    frames_out = [dict(arbitration_id=m.arbitration_id, is_extended_id=m.is_extended_id,
                       is_remote_frame=m.is_remote_frame, dlc=m.dlc, data=list(m.data)) for m in FRAMES]
    with open_bus(channel) as bus:
        child = subprocess.run([sys.executable, "-c", SENDER, channel, json.dumps(frames_out)],
                               capture_output=True, text=True, timeout=60, check=True)
        got = drain(bus)
    times = json.loads(child.stdout)
    assert [frame_of(m) for m in got] == [frame_of(m) for m in FRAMES]
    # A wire bus times a frame at its end, a frame time (at most 540 us at 250 kbit/s)
    # after its send returned; 20 ms apart, each lies before the next send.
    for msg, (before, after) in zip(got, times):
        assert before <= msg.timestamp <= after + 0.005


def test_recv_timeouts(pair):
    a, b = pair
    start = time.monotonic()
    assert b.recv(0) is None
    assert b.recv(0.05) is None
    assert time.monotonic() - start >= 0.05
    timer = threading.Timer(0.3, a.send, [FRAMES[0]])
    timer.start()
    try:
        start = time.monotonic()
        msg = b.recv(None)
    finally:
        timer.join()
    assert frame_of(msg) == frame_of(FRAMES[0])
    assert time.monotonic() - start >= 0.25


def ids(msgs):
    return [(m.arbitration_id, m.is_extended_id) for m in msgs]


TRAFFIC = [(0x123, False), (0x123, True), (0x12F, False), (0x223, False), (0x1ABCDEF0, True), (0x0F0, False)]

FILTER_CASES = [
    # filters, done by the port's acceptance slots, frames of TRAFFIC that pass
    ([{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}], True,
     [(0x123, False), (0x12F, False)]),
    ([{"can_id": 0x123, "can_mask": 0x7FF}], True, [(0x123, False), (0x123, True)]),
    ([{"can_id": 0x1ABCDEF0, "can_mask": 0x1FFFFFFF, "extended": True},
      {"can_id": 0x0F0, "can_mask": 0xFFF}], True, [(0x1ABCDEF0, True), (0x0F0, False)]),
    # fifteen filters: more than the 14 slots
    ([{"can_id": 0x700 + i, "can_mask": 0x7FF} for i in range(14)] + [{"can_id": 0x223, "can_mask": 0x7FF}],
     False, [(0x223, False)]),
    # a mask bit beyond 29 bits that the identifier sets: matches nothing
    ([{"can_id": 0x40000123, "can_mask": 0xFFFFFFFF}], False, []),
]


@pytest.mark.parametrize("filters,in_hardware,passing", FILTER_CASES)
def test_filters(channel, filters, in_hardware, passing):
    with open_bus(channel) as sender, open_bus(channel, can_filters=filters) as receiver:
        assert receiver.filters_in_hardware == in_hardware
        for can_id, extended in TRAFFIC:
            sender.send(can.Message(arbitration_id=can_id, is_extended_id=extended, data=[1]))
        assert ids(drain(receiver)) == passing
        # Slots drop at the port what does not pass; software sees every frame.
        assert receiver.stats["Received"] == (len(passing) if in_hardware else len(TRAFFIC))
        receiver.set_filters(None)
        assert receiver.filters_in_hardware
        sender.send(can.Message(arbitration_id=0x555, is_extended_id=False))
        assert ids(drain(receiver)) == [(0x555, False)]


def test_receive_own_messages(channel):
    with open_bus(channel, receive_own_messages=True) as own, open_bus(channel) as other:
        own.send(FRAMES[1])
        echo = own.recv(1.0)
        assert frame_of(echo) == frame_of(FRAMES[1]) and not echo.is_rx
        assert frame_of(other.recv(1.0)) == frame_of(FRAMES[1])
        other.send(FRAMES[0])
        assert frame_of(own.recv(1.0)) == frame_of(FRAMES[0])
        assert own.recv(0.05) is None
        # Sent back to back, most wait in a mailbox first: each comes back once it went
        # out, in order.
        for msg in FRAMES:
            own.send(msg)
        assert [frame_of(own.recv(1.0)) for _ in FRAMES] == [frame_of(m) for m in FRAMES]
        assert own.recv(0.05) is None
        assert [frame_of(m) for m in drain(other)] == [frame_of(m) for m in FRAMES]


def test_bitrates(channel):
    assert qbe2650_can.BITRATES == (12500, 16000, 20000, 25000, 31250, 40000, 50000, 62500,
                                    80000, 100000, 125000, 200000, 250000, 400000, 500000, 1000000)
    for rate in qbe2650_can.BITRATES:
        open_bus(new_channel(), bitrate=rate).shutdown()
    with pytest.raises(ValueError, match=r"300000.*12500.*1000000"):
        open_bus(channel, bitrate=300000)
    # Nodes at different rates do not hear each other: the frame waits unacknowledged.
    with open_bus(channel, bitrate=500000) as fast, open_bus(channel, bitrate=125000) as slow:
        fast.send(FRAMES[0])
        assert slow.recv(0.1) is None
        assert fast.error_code == 0x30
        slow.shutdown()
        with open_bus(channel, bitrate=500000) as peer:
            assert frame_of(peer.recv(1.0)) == frame_of(FRAMES[0])


def test_full_mailboxes_raise_after_the_timeout_and_stop_transmit_empties_them(channel):
    with open_bus(channel) as lonely:
        for _ in range(3):
            lonely.send(FRAMES[0])  # pending: nobody acknowledges
        start = time.monotonic()
        with pytest.raises(can.CanOperationError, match="CAN_SEND_FULL") as raised:
            lonely.send(FRAMES[0], timeout=0.1)
        assert raised.value.error_code == 3
        assert time.monotonic() - start >= 0.1
        lonely.flush_tx_buffer()
        lonely.send(FRAMES[0], timeout=0)
        # A mailbox frees once a node acknowledges: a waiting send then goes through.
        peer = []
        joining = threading.Timer(0.2, lambda: peer.append(open_bus(channel)))
        joining.start()
        lonely.send(FRAMES[1], timeout=0)
        lonely.send(FRAMES[2], timeout=0)
        lonely.send(FRAMES[3], timeout=5.0)
        joining.join()  # the port may be on the bus before its Bus object is returned
        assert [frame_of(m) for m in drain(peer[0])] == [frame_of(m) for m in FRAMES[:4]]
        peer[0].shutdown()


def test_state_follows_the_controller_on_a_wire_bus(channel):
    """A lone node is error-passive after 16 tries; one that acknowledges brings it back."""
    lone = open_bus(channel)
    try:
        assert lone.state == can.BusState.ACTIVE
        lone.send(can.Message(arbitration_id=0x10, data=[1], is_extended_id=False))  # it waits
        deadline = time.monotonic() + 5
        while lone.state != can.BusState.PASSIVE and time.monotonic() < deadline:
            time.sleep(0.005)
        assert lone.state == can.BusState.PASSIVE
        partner = open_bus(channel)
        try:
            assert partner.recv(5) is not None
            for _ in range(33):
                lone.send(can.Message(arbitration_id=0x11, data=[2], is_extended_id=False), timeout=1)
            assert lone.state == can.BusState.ACTIVE
        finally:
            partner.shutdown()
    finally:
        lone.shutdown()
    assert lone.state == can.BusState.ERROR
UNFIT = [
    # fields of a frame no bus can carry, whether they fit the library's record; those
    # that do not were once cut to another frame that fits it
    pytest.param(dict(arbitration_id=2**32 + 0x123), False, id="identifier beyond 32 bits"),
    pytest.param(dict(arbitration_id=2**32 + 0x123, is_extended_id=True), False, id="extended, beyond 32 bits"),
    pytest.param(dict(arbitration_id=-(2**32) + 0x123), False, id="negative identifier"),
    pytest.param(dict(arbitration_id=-1, is_extended_id=True), False, id="identifier -1"),
    pytest.param(dict(arbitration_id=0x123, is_remote_frame=True, dlc=65539), False,
                 id="remote length beyond 16 bits"),
    pytest.param(dict(arbitration_id=0x123, is_remote_frame=True, dlc=-65533), False, id="negative remote length"),
    pytest.param(dict(arbitration_id=0x800), True, id="12-bit standard identifier"),
    pytest.param(dict(arbitration_id=0x20000000, is_extended_id=True), True, id="30-bit extended identifier"),
    pytest.param(dict(arbitration_id=0x123, is_remote_frame=True, dlc=9), True, id="remote length 9"),
]


@pytest.mark.parametrize("fields,fits_record", UNFIT)
def test_frames_no_bus_can_carry_are_refused_and_nothing_is_sent(pair, fields, fits_record):
    sender, receiver = pair
    fields = {"is_extended_id": False, **fields}
    if not fields.get("is_remote_frame"):
        fields["data"] = [0xAA]
    msg = can.Message(**fields)
    with pytest.raises(can.CanOperationError, match="CAN_SEND_INVALID") as raised:
        sender.send(msg)
    assert raised.value.error_code == 4
    # A periodic send refuses at once what does not fit the record; what the library
    # refuses ends the task at its first send.
    before = set(threading.enumerate())
    if fits_record:
        sender.send_periodic(msg, 0.01)
        assert new_threads(before) == []
    else:
        with pytest.raises(can.CanOperationError, match="CAN_SEND_INVALID"):
            sender.send_periodic(msg, 0.01)
    assert receiver.recv(0.1) is None, "a refused frame went out as another"
    sender.send(FRAMES[0])
    assert [frame_of(m) for m in drain(receiver)] == [frame_of(FRAMES[0])]


def new_threads(before, wait=5.0):
    """The threads started since `before` that are still alive after at most `wait` s."""
    deadline = time.monotonic() + wait
    while (left := [t for t in threading.enumerate() if t not in before]) and time.monotonic() < deadline:
        time.sleep(0.02)
    return left


def test_periodic_send_nobody_acknowledges_ends_at_stop_and_nothing_goes_out_after(channel):
    with open_bus(channel) as lonely:
        before = set(threading.enumerate())
        task = lonely.send_periodic(can.Message(arbitration_id=0x321, data=[1, 2]), 0.01)
        time.sleep(0.2)  # the mailboxes fill, and the task waits for one
        task.stop()
        assert new_threads(before) == [], "the task's thread is still sending"
        with open_bus(channel) as late:
            assert drain(late, 0.3) == [], "a frame of the task went out after stop()"
            lonely.send(FRAMES[0], timeout=0)  # the mailboxes are free again
            assert [frame_of(m) for m in drain(late)] == [frame_of(FRAMES[0])]


def test_periodic_send_with_a_peer(pair):
    sender, receiver = pair
    task = sender.send_periodic(can.Message(arbitration_id=0x222, is_extended_id=False, data=[1]), 0.02)
    first = [receiver.recv(2.0) for _ in range(3)]
    task.modify_data(can.Message(arbitration_id=0x222, is_extended_id=False, data=[2]))
    deadline = time.monotonic() + 5.0
    while (msg := receiver.recv(1.0)) is not None and msg.data == bytearray([1]) and time.monotonic() < deadline:
        pass
    task.stop()
    drain(receiver, 0.1)  # what went out before stop() returned
    assert [frame_of(m) for m in first] == [(0x222, False, False, 1, b"\x01")] * 3
    assert msg is not None and bytes(msg.data) == b"\x02"
    assert receiver.recv(0.2) is None, "a frame went out after stop()"
    # A task with a duration ends by itself; stop_all_periodic_tasks ends the others.
    before = set(threading.enumerate())
    sender.send_periodic(can.Message(arbitration_id=0x223, data=[3]), 0.01, duration=0.1)
    kept = sender.send_periodic(can.Message(arbitration_id=0x224, data=[4]), 0.01)
    time.sleep(0.2)
    sender.stop_all_periodic_tasks()
    assert new_threads(before) == []
    drain(receiver, 0.1)
    assert receiver.recv(0.2) is None
    kept.stop()  # again: nothing to do


def test_shutdown_twice_and_use_after(channel):
    bus = open_bus(channel)
    bus.shutdown()
    bus.shutdown()
    with pytest.raises(can.CanOperationError):
        bus.send(FRAMES[0])
    with pytest.raises(can.CanOperationError):
        bus.recv(0)


@pytest.mark.parametrize("waiting", ["recv", "send"])
def test_shutdown_from_another_thread_ends_a_waiting_call(channel, waiting):
    bus = open_bus(channel)
    if waiting == "send":
        for _ in range(3):
            bus.send(FRAMES[0])  # pending: nobody acknowledges
    outcome = []

    def wait():
        try:
            # A receive with nothing to come, a send that waits for a mailbox: for ever.
            outcome.append(bus.recv(None) if waiting == "recv" else bus.send(FRAMES[1]))
        except can.CanOperationError as error:
            outcome.append(error)

    thread = threading.Thread(target=wait)
    thread.start()
    time.sleep(0.1)
    bus.shutdown()
    thread.join(5.0)
    assert not thread.is_alive()
    assert isinstance(outcome[0], can.CanOperationError)


def test_several_buses_on_several_virtual_buses(channel):
    other = new_channel()
    with open_bus(channel) as a, open_bus(channel) as b, open_bus(channel) as c, open_bus(other) as d:
        a.send(FRAMES[5])
        assert frame_of(b.recv(1.0)) == frame_of(FRAMES[5])
        assert frame_of(c.recv(1.0)) == frame_of(FRAMES[5])
        assert d.recv(0.05) is None


@pytest.mark.parametrize("options,error,text", [
    ({"fd": True}, can.CanInterfaceNotImplementedError, "CAN FD"),
    ({"channel": "virtual:"}, can.CanInitializationError, "virtual:"),
    ({"channel": "bogus:x"}, can.CanInitializationError, "bogus:x"),
    ({"channel": None}, ValueError, "virtual:NAME"),
    ({"channel": "virtual:lab\x00junk"}, ValueError, "NUL"),
    ({"bitrate": 0}, ValueError, "valid bit rates"),
])
def test_options_refused_with_a_reason(channel, options, error, text):
    options = {"channel": channel, **options}
    with pytest.raises(error, match=text):
        can.Bus(interface="qbe2650", **options)


def test_options_python_can_tools_pass_are_accepted(channel, caplog):
    with open_bus(channel, single_handle=True, fd=False, data_bitrate=2000000, unheard_of=1) as bus:
        assert bus.channel_info == f"QBE2650 port on virtual bus '{channel.split(':')[1]}'"
    assert "unheard_of" in caplog.text


KILLED_HOLDER = """
import os, signal, sys
import can
bus = can.Bus(interface="qbe2650", channel=sys.argv[1])
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_detect_available_configs_lists_what_the_library_reaches(channel, tmp_path, monkeypatch):
    # A runtime folder of its own: this test opens every bus it finds, and on the shared
    # one it would join other tests' buses and acknowledge the frames they keep waiting.
    own = tmp_path / "own"
    own.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(own))
    # A bus file whose only node was killed stays behind with nobody on it.
    stale = new_channel()
    subprocess.run([sys.executable, "-c", KILLED_HOLDER, stale], check=False, timeout=60)
    with open_bus(channel):
        configs = can.detect_available_configs("qbe2650")
        assert {"interface": "qbe2650", "channel": channel} in configs
        assert {"interface": "qbe2650", "channel": stale} not in configs
        # Each entry opens as it is given, and reaches the bus it names.
        for config in configs:
            with can.Bus(**config) as bus:
                assert bus.channel == config["channel"]
        with can.Bus(**{"interface": "qbe2650", "channel": channel}) as a, open_bus(channel) as b:
            a.send(FRAMES[0])
            assert frame_of(b.recv(1.0)) == frame_of(FRAMES[0])
    assert {"interface": "qbe2650", "channel": channel} not in can.detect_available_configs("qbe2650")
    # Another runtime folder: the buses of this one are out of reach, that one's are listed.
    elsewhere = tmp_path / "runtime"
    elsewhere.mkdir(mode=0o700)
    with open_bus(channel):
        monkeypatch.setenv("XDG_RUNTIME_DIR", str(elsewhere))
        with open_bus(channel.replace("py-", "py-elsewhere-")) as there:
            listed = [c["channel"] for c in can.detect_available_configs("qbe2650")]
            assert there.channel in listed and channel not in listed
            assert (elsewhere / "qbe2650-can").is_dir()


@pytest.mark.parametrize("given", ["virtual:{name}", "4", 4, "6"], ids=["virtual:NAME", "text 4", "number 4", "text 6"])
def test_received_frames_carry_the_channel_as_given(given, monkeypatch):
    name = new_channel().split(":")[1]
    monkeypatch.setenv("QBE2650_CAN_PORT4", f"virtual:{name}")
    monkeypatch.setenv("QBE2650_CAN_PORT6", f"virtual:{name}")
    channel = given.format(name=name) if isinstance(given, str) else given
    # The other end names the same bus in another way; each keeps its own text.
    with open_bus(channel) as bus, open_bus(f"virtual:{name}") as other:
        assert bus.channel == channel
        assert f"virtual bus '{name}'" in bus.channel_info
        other.send(FRAMES[1])
        got = bus.recv(1.0)
        assert got.channel == channel and type(got.channel) is type(channel)
        bus.send(FRAMES[0])
        assert other.recv(1.0).channel == f"virtual:{name}"


@pytest.mark.parametrize("filtered", [False, True])
def test_thread_safe_bus_takes_1000_sends_from_100_threads(channel, filtered):
    """python-can's back-to-back checks: every frame arrives once, equal (channel
    included, time left out) to the one sent, in each sender's order."""
    threads, each = 100, 10
    sent = [[can.Message(channel=channel, arbitration_id=t, is_extended_id=False, data=[t, k, k ^ 0x5A])
             for k in range(each)] for t in range(threads)]
    filters = [{"can_id": 0x20, "can_mask": 0x7F0, "extended": False}] if filtered else None
    wanted = [m for per in sent for m in per if not filtered or 0x20 <= m.arbitration_id <= 0x2F]
    with can.ThreadSafeBus(interface="qbe2650", channel=channel) as sender, \
            can.ThreadSafeBus(interface="qbe2650", channel=channel, can_filters=filters) as receiver:
        start = threading.Barrier(threads)

        def send_all(messages):
            start.wait()
            for m in messages:
                sender.send(m, timeout=5.0)

        workers = [threading.Thread(target=send_all, args=(per,)) for per in sent]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        got = [receiver.recv(2.0) for _ in wanted]
        assert None not in got, f"{got.count(None)} of {len(wanted)} frames missing"
        assert receiver.recv(0.1) is None, "more frames than were sent and passed"
    by_sender = {}
    for m in got:
        by_sender.setdefault(m.arbitration_id, []).append(m)
    expected = {}
    for m in wanted:
        expected.setdefault(m.arbitration_id, []).append(m)
    assert sorted(by_sender) == sorted(expected)
    for ident, messages in expected.items():
        assert len(by_sender[ident]) == len(messages)
        for received, original in zip(by_sender[ident], messages):
            assert received.equals(original, timestamp_delta=None), (received, original)


PERIODIC_UNTIL_INTERRUPTED = """
import sys, time, can
buses = [can.Bus(interface="qbe2650", channel=sys.argv[1]) for _ in range(2)]
tasks = [bus.send_periodic(can.Message(arbitration_id=0x100 + i, data=[i]), 0.0001)
         for i, bus in enumerate(buses)]
print("running", flush=True)
while True:
    time.sleep(0.01)
"""


def bus_file(channel):
    """The file of a virtual bus, where the library says it keeps it."""
    info = _library.CAN_PORT_INFO()
    assert _library.library().CAN_Port_Describe(channel.encode(), ctypes.byref(info), None, 0) == _library.CAN_OK
    return os.path.join(info.Folder.decode(), info.Name.decode() + ".bus")


def test_ports_left_open_are_closed_when_the_program_ends_on_ctrl_c():
    """Interrupted while its periodic sends run, a program leaves the bus as a program
    that closed its buses does: the bus file goes with its last node."""
    for _ in range(3):
        channel = new_channel()
        child = subprocess.Popen([sys.executable, "-c", PERIODIC_UNTIL_INTERRUPTED, channel],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "running\n", child.stderr.read()
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
        assert "KeyboardInterrupt" in err
        assert not os.path.exists(bus_file(channel)), err
