# SPDX-License-Identifier: MIT
"""The interface qbe2650 on socketcan:vcan0 against can-utils. Runs inside the
kernel guest (scripts/guest/run-tests.sh), where vcan0 exists."""

import glob
import subprocess
import time

import can
import pytest

# As cansend takes them and candump -L writes them back.
FRAMES = ["123#DEADBEEF", "1ABCDEF0#1122", "123#R", "1ABCDEF0#R3", "7FF#", "000#0102030405060708"]


def text_of(msg):
    """A frame in can-utils' text form."""
    ident = f"{msg.arbitration_id:08X}" if msg.is_extended_id else f"{msg.arbitration_id:03X}"
    if msg.is_remote_frame:
        return f"{ident}#R{msg.dlc if msg.dlc else ''}"
    return f"{ident}#{bytes(msg.data).hex().upper()}"


def receivers_on(ifname):
    """The receivers that sockets have registered on an interface, in the kernel's CAN
    receive lists."""
    count = 0
    for path in glob.glob("/proc/net/can/rcvlist_*"):
        with open(path) as lists:
            count += sum(1 for line in lists if line.split()[:1] == [ifname])
    return count


def wait_for_receiver(ifname, before, timeout=10.0):
    """Waits until a program started in the background (candump, which says nothing when
    it is ready) has bound its socket: more receivers on the interface than before."""
    if not glob.glob("/proc/net/can/rcvlist_all"):
        time.sleep(0.3)
        return
    deadline = time.monotonic() + timeout
    while receivers_on(ifname) <= before:
        assert time.monotonic() < deadline, f"no new receiver on {ifname}"
        time.sleep(0.05)


def message_of(text):
    ident, _, rest = text.partition("#")
    extended = len(ident) > 3
    if rest.startswith("R"):
        return can.Message(arbitration_id=int(ident, 16), is_extended_id=extended, is_remote_frame=True,
                           dlc=int(rest[1:] or 0))
    return can.Message(arbitration_id=int(ident, 16), is_extended_id=extended, data=bytes.fromhex(rest))


@pytest.fixture
def bus():
    with can.Bus(interface="qbe2650", channel="socketcan:vcan0") as b:
        yield b


def test_cansend_frames_arrive_with_kernel_times(bus):
    for text in FRAMES:
        before = time.time()
        subprocess.run(["cansend", "vcan0", text], check=True, timeout=20)
        after = time.time()
        msg = bus.recv(5.0)
        assert msg is not None, text
        assert text_of(msg) == text
        assert msg.channel == "socketcan:vcan0"  # as the bus was opened
        assert before <= msg.timestamp <= after
    assert bus.recv(0.1) is None


def test_candump_sees_what_the_bus_sends(bus):
    before = receivers_on("vcan0")
    dump = subprocess.Popen(["candump", "-L", "-n", str(len(FRAMES)), "vcan0"],
                            stdout=subprocess.PIPE, text=True)
    try:
        wait_for_receiver("vcan0", before)
        for text in FRAMES:
            bus.send(message_of(text))
        out, _ = dump.communicate(timeout=20)
    finally:
        if dump.poll() is None:
            dump.kill()
    assert [line.split()[1:] for line in out.splitlines()] == [["vcan0", text] for text in FRAMES]


def test_filters_in_slots_on_socketcan():
    with can.Bus(interface="qbe2650", channel="socketcan:vcan0",
                 can_filters=[{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}]) as bus:
        assert bus.filters_in_hardware
        for text in ["123#01", "1ABCDEF0#02", "223#03", "12F#04"]:
            subprocess.run(["cansend", "vcan0", text], check=True, timeout=20)
        got = []
        while (msg := bus.recv(0.3)) is not None:
            got.append(text_of(msg))
        assert got == ["123#01", "12F#04"]


def test_a_bit_rate_vcan_cannot_have_is_refused_with_the_library_reason():
    with pytest.raises(can.CanInitializationError, match=r"could not be set to 500000 bit/s: "
                       r"SocketCAN interface 'vcan0' has no bit rate to set \(a vcan interface\)"):
        can.Bus(interface="qbe2650", channel="socketcan:vcan0", bitrate=500000)
