# SPDX-License-Identifier: MIT
"""The python-can interface ``qbe2650``: a port of the QBE2650 device library as a bus."""

import atexit
import collections
import ctypes
import logging
import math
import threading
import time
import weakref

import can
from can import BusState, CanInitializationError, CanInterfaceNotImplementedError, CanOperationError
from can.broadcastmanager import (LimitedDurationCyclicSendTaskABC, ModifiableCyclicTaskABC,
                                  RestartableCyclicTaskABC)

from . import _library as lib

LOG = logging.getLogger("can.qbe2650")

#: Bit rates in bit/s, by the device library's speed code (the index), as the library has them.
BITRATES = lib.bit_rates()

#: Acceptance filter slots of a port, as the library has them.
FILTER_SLOTS = lib.CAN_FILTER_SLOTS

# An extended identifier's 29 bits: what a filter can ask of an identifier.
_ID_BITS = (1 << 29) - 1
# Longest single wait inside the library: a longer receive waits in pieces of this, so
# that an interrupt (Ctrl+C) reaches the program in time and a shutdown from another
# thread is never held up for long.
_WAIT_PIECE_MS = 250
# A shutdown waits for the frames still in the mailboxes as long as one of them goes out
# this often, and this long at most; Stop Transmit this long for the try on the bus to end.
_FINISH_PROGRESS_MS = 200
_FINISH_LONGEST = 5.0
_STOP_TRY_MS = 50
# A receive looks this often for own frames that waited and went out.
_OWN_PIECE_MS = 5
# The options python-can's programs and configuration files pass to every interface,
# which mean nothing to a port and are accepted as they are.
_HARMLESS_OPTIONS = frozenset({"single_handle", "data_bitrate", "app_name", "serial",
                               "poll_interval", "timing", "auto_reset", "protocol"})


# The buses of this process that may still have a port open, closed when the interpreter
# ends (see _close_open_buses).
_open_buses = weakref.WeakSet()
_open_buses_lock = threading.Lock()
# How long the end of the interpreter waits for a call still inside a port to leave it.
_CLOSE_AT_EXIT_WAIT = 2.0


def _close_open_buses():
    """Closes the ports still open when the interpreter ends, as a program that shut its
    buses down would. The library closes them itself at exit(), but an interpreter ended
    by Ctrl+C ends by SIGINT after its own finalisation, past the library's exit
    handlers. Periodic sends stop first; a call still inside a port (a periodic send, a
    receive, which waits in pieces of a quarter second) closes it on its way out."""
    with _open_buses_lock:
        buses = list(_open_buses)
    for bus in buses:
        try:
            bus.stop_all_periodic_tasks()
        except Exception:  # pylint: disable=broad-except
            pass
        bus.shutdown()
    deadline = time.monotonic() + _CLOSE_AT_EXIT_WAIT
    for bus in buses:
        bus._wait_closed(deadline)  # pylint: disable=protected-access


atexit.register(_close_open_buses)



def _to_milliseconds(seconds):
    """A timeout in seconds as the library's milliseconds (never shorter; -1 for ever)."""
    if seconds is None:
        return -1
    if seconds <= 0:
        return 0
    return min(math.ceil(seconds * 1000), 2**31 - 1)


class Qbe2650Bus(can.BusABC):
    """One port of the QBE2650 device library as a python-can bus.

    :param channel: the port's binding: ``"virtual"``, ``"virtual:NAME"``,
        ``"socketcan:IFNAME"``, a bare interface name (``"can0"``), or ``"4"``/``"6"``
        (``4``/``6``) for what the variable QBE2650_CAN_PORT4/6 (or its default) names.
    :param bitrate: one of :data:`BITRATES` (default: the port keeps 250000).
    :param receive_own_messages: also receive the frames this bus sent, once another
        node acknowledged them (on a virtual bus a frame that waited in a mailbox once it
        went out, in the order they were sent).
    :param can_filters: python-can filters; up to 14 that fit the acceptance slots are
        done by the port, others in software (:attr:`filters_in_hardware` says which).

    Each bus is a node of its own: several in one process on one bus exchange frames.
    Frames received carry the time they were on the bus (seconds since the epoch) and
    the channel as it was given, as python-can's socketcan and virtual interfaces do.
    """

    def __init__(self, channel=None, can_filters=None, bitrate=None,
                 receive_own_messages=False, fd=False, **kwargs):
        if channel is None:
            raise ValueError("qbe2650: a channel is needed: virtual, virtual:NAME, "
                             "socketcan:IFNAME, an interface name, 4 or 6")
        if fd:
            raise CanInterfaceNotImplementedError(
                "qbe2650: the ports carry classic CAN frames only; CAN FD (fd) is not supported")
        binding = str(channel)
        if "\x00" in binding:
            # The library takes the binding as a C string: it would end at the NUL and
            # open another bus than this one names.
            raise ValueError(f"qbe2650: the channel {binding!r} holds a NUL character; "
                             "a binding is virtual, virtual:NAME, socketcan:IFNAME, 4 or 6")
        code = None
        if bitrate is not None:
            code = lib.bit_rate_code(bitrate)
            if code is None:
                raise ValueError(
                    f"qbe2650: bit rate {bitrate} is not one the port has; valid bit rates: "
                    + ", ".join(str(r) for r in BITRATES))
        unknown = sorted(set(kwargs) - _HARMLESS_OPTIONS)
        if unknown:
            LOG.warning("qbe2650: ignoring options it does not know: %s", ", ".join(unknown))

        self._lib = lib.library()
        port = ctypes.c_void_p()
        error = ctypes.create_string_buffer(512)
        result = self._lib.CAN_Port_Open(binding.encode("utf-8", "surrogateescape"),
                                         ctypes.byref(port), error, len(error))
        if result != lib.CAN_OK:
            raise CanInitializationError(
                f"qbe2650: cannot open {binding!r}: {error.value.decode('utf-8', 'replace')}")
        self._port = port
        self._lock = threading.Condition()
        self._closed = False      # CAN_Port_Close has returned
        self._calls = 0           # library calls in progress on the port
        self._closing = False     # shutdown asked: no call may start
        self._own = collections.deque()
        # Own frames that waited in a mailbox, oldest first, until they go out.
        self._own_waiting = collections.deque()
        self._own_lock = threading.Lock()
        self._send_lock = threading.Lock()
        self.filters_in_hardware = True
        with _open_buses_lock:
            _open_buses.add(self)

        info = lib.CAN_PORT_INFO()
        if self._lib.CAN_Port_GetInfo(port, ctypes.byref(info)) != lib.CAN_OK:
            self._lib.CAN_Port_Close(port)
            raise CanInitializationError(f"qbe2650: {binding!r} was lost as it opened")
        name = info.Name.decode("utf-8", "replace")
        #: The channel as it was given; received frames carry it.
        self.channel = channel
        self.channel_info = (f"QBE2650 port on virtual bus '{name}'" if info.Kind == lib.CAN_KIND_VIRTUAL
                             else f"QBE2650 port on SocketCAN interface '{name}'")
        self.receive_own_messages = bool(receive_own_messages)
        try:
            reason = ctypes.create_string_buffer(512)
            if code is not None and self._call(self._lib.CAN_Port_SetCANSpeedEx, code, reason,
                                               len(reason)) != lib.CAN_OK:
                raise CanInitializationError(
                    f"qbe2650: {binding!r} could not be set to {bitrate} bit/s: "
                    f"{reason.value.decode('utf-8', 'replace')}")
            super().__init__(channel=channel, can_filters=can_filters, **kwargs)
        except BaseException:
            self._closing = True
            self._close_port()
            raise

    # --- calls into the library, safe against a shutdown from another thread ---

    def _call(self, function, *args):
        with self._lock:
            if self._closing:
                raise CanOperationError("qbe2650: the bus is shut down")
            self._calls += 1
        try:
            return function(self._port, *args)
        finally:
            with self._lock:
                self._calls -= 1
                last = self._calls == 0 and self._closing
            if last:
                self._close_port()

    def _close_port(self):
        with self._lock:
            port, self._port = self._port, None
        if port is not None:
            self._lib.CAN_Port_Close(port)
            with self._lock:
                self._closed = True
                self._lock.notify_all()

    def _wait_closed(self, deadline):
        """Waits until the port is closed, or until ``deadline`` (time.monotonic())."""
        with self._lock:
            self._lock.wait_for(lambda: self._closed,
                                max(deadline - time.monotonic(), 0))

    # --- python-can's interface ---

    def send(self, msg, timeout=None):
        """Sends one frame. A frame waiting for acknowledgement counts as sent; while
        every transmit mailbox is busy the send waits for one to free until ``timeout``
        (None: for ever), then :class:`~can.CanOperationError` carries the result code.
        A frame no bus can carry (an identifier or a length beyond what a frame holds)
        is refused with CAN_SEND_INVALID, and nothing is sent."""
        record = self._record(msg)
        with self._send_lock:
            result = self._send_record(record, timeout)
            sent_at = time.time()
        if result == lib.CAN_OK:
            if self.receive_own_messages:
                with self._own_lock:
                    self._own.append(self._message(record, int(sent_at * 1e9), is_rx=False))
            return
        if result != lib.CAN_SEND_PENDING:
            raise self._not_sent(result)
        if self.receive_own_messages and self._mailboxes_waiting() is not None:
            with self._own_lock:
                self._own_waiting.append(record)

    def _mailboxes_waiting(self):
        """How many frames wait in the port's mailboxes now; None where the bus cannot
        tell (SocketCAN, socketcand)."""
        left = ctypes.c_int32(0)
        if self._call(self._lib.CAN_Port_WaitSent, 0, ctypes.byref(left)) == lib.CAN_FAILED:
            return None
        return left.value

    def _collect_own(self):
        """Own frames that waited and went out since (a port's frames leave in order, and
        those still waiting are the last ones) become received own frames."""
        if not self._own_waiting:
            return
        left = self._mailboxes_waiting()
        with self._own_lock:
            gone = len(self._own_waiting) - min(left or 0, len(self._own_waiting))
            for _ in range(gone):
                self._own.append(self._message(self._own_waiting.popleft(), time.time_ns(), is_rx=False))

    def _take_own(self):
        self._collect_own()
        with self._own_lock:
            return self._own.popleft() if self._own else None

    @staticmethod
    def _not_sent(result, reason=None):
        text = f"qbe2650: frame not sent: result {result} ({lib.RESULT_NAMES.get(result, '?')})"
        return CanOperationError(text + (f": {reason}" if reason else ""), result)

    @classmethod
    def _record(cls, msg):
        """The library's record of a frame; a frame that does not fit the record is
        refused as the library refuses one it cannot send, never cut to another."""
        if msg.is_fd:
            raise CanOperationError("qbe2650: CAN FD frames cannot be sent")
        if msg.is_error_frame:
            raise CanOperationError("qbe2650: error frames cannot be sent")
        record = lib.CAN_MSG()
        ident = int(msg.arbitration_id)
        if not 0 <= ident < 2**32:
            raise cls._not_sent(lib.CAN_SEND_INVALID, f"identifier {ident:#x} is beyond any frame's")
        record.IDE = 1 if msg.is_extended_id else 0
        record.ID = ident
        record.RTR = 1 if msg.is_remote_frame else 0
        if msg.is_remote_frame:
            dlc = int(msg.dlc)
            if not 0 <= dlc < 2**16:
                raise cls._not_sent(lib.CAN_SEND_INVALID, f"length {dlc} is beyond any frame's")
            record.DLC = dlc
        else:
            data = bytes(msg.data or b"")
            if len(data) > len(record.Data):
                raise cls._not_sent(lib.CAN_SEND_INVALID,
                                    f"{len(data)} data bytes; a frame carries at most {len(record.Data)}")
            record.DLC = len(data)
            ctypes.memmove(record.Data, data, len(data))
        return record

    def _send_record(self, record, timeout, stop=None, piece_ms=_WAIT_PIECE_MS):
        """Sends a record, waiting for a free mailbox until ``timeout`` (None: for ever)
        in pieces of at most ``piece_ms``, so that a shutdown, or ``stop`` (an Event)
        once set, ends the wait at the next piece. Returns the library's result."""
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0)
        while True:
            wait = piece_ms if deadline is None else min(_to_milliseconds(deadline - time.monotonic()), piece_ms)
            result = self._call(self._lib.CAN_Port_SendTimeout, ctypes.byref(record), wait)
            if result != lib.CAN_SEND_FULL or (deadline is not None and time.monotonic() >= deadline):
                return result
            if stop is not None and stop.is_set():
                return result

    def _send_periodic_internal(self, msgs, period, duration=None, autostart=True, modifier_callback=None):
        return _PeriodicSend(self, msgs, period, duration, autostart, modifier_callback)

    def _message(self, record, time_ns, is_rx=True):
        dlc = record.DLC
        remote = bool(record.RTR)
        return can.Message(
            timestamp=time_ns / 1e9,
            arbitration_id=record.ID,
            is_extended_id=bool(record.IDE),
            is_remote_frame=remote,
            dlc=dlc,
            data=None if remote else bytes(record.Data[:dlc]),
            channel=self.channel,
            is_rx=is_rx,
        )

    def _recv_internal(self, timeout):
        own = self._take_own()
        if own is not None:
            # Own frames are checked by python-can's software filters.
            return own, False
        record = lib.CAN_MSG()
        stamp = ctypes.c_uint64()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            # While own frames wait to go out, look for them every few milliseconds.
            piece = _OWN_PIECE_MS if self._own_waiting else _WAIT_PIECE_MS
            if deadline is None:
                wait = piece
            else:
                wait = min(_to_milliseconds(deadline - time.monotonic()), piece)
            result = self._call(self._lib.CAN_Port_Receive, ctypes.byref(record), wait, ctypes.byref(stamp))
            if result == lib.CAN_OK:
                return self._message(record, stamp.value), self.filters_in_hardware
            if result != lib.CAN_TIMEOUT:
                raise CanOperationError("qbe2650: the port can no longer receive (closed or its bus lost)",
                                        result)
            own = self._take_own()
            if own is not None:
                return own, False
            if deadline is not None and time.monotonic() >= deadline:
                return None, False

    def _apply_filters(self, filters):
        slots = self._slots_for(filters)
        self.filters_in_hardware = slots is not None
        if slots is None:
            LOG.info("qbe2650: %d filters do not fit the %d acceptance slots; filtering in software",
                     len(filters), FILTER_SLOTS)
            slots = [(0, 0, 0)]  # one slot passing every frame
        for number in range(FILTER_SLOTS):
            record = lib.CAN_FILTER()
            record.Number = number
            if number < len(slots):
                record.ID, record.Mask, record.IDE = slots[number]
                record.Activation = 1
            if self._call(self._lib.CAN_Port_SetCANFilter, ctypes.byref(record)) != lib.CAN_OK:
                raise CanOperationError(f"qbe2650: acceptance slot {number} could not be set", lib.CAN_FAILED)

    @staticmethod
    def _slots_for(filters):
        """The acceptance slots (ID, Mask, IDE) that pass exactly the frames the
        python-can filters pass, or None when they do not fit."""
        if not filters:
            return [(0, 0, 0)]
        if len(filters) > FILTER_SLOTS:
            return None
        slots = []
        for f in filters:
            can_id, can_mask = int(f["can_id"]), int(f["can_mask"])
            if (can_id & can_mask) & ~_ID_BITS:
                return None  # a bit no identifier has: left to python-can's own check
            mask = can_mask & _ID_BITS
            extended = 0
            if "extended" in f:
                mask |= lib.WORD_EXTENDED  # the slot's IDE must match too
                extended = 1 if f["extended"] else 0
            slots.append((can_id & mask & _ID_BITS, mask, extended))
        return slots

    def flush_tx_buffer(self):
        """Stop Transmit: drops the frames waiting in the transmit mailboxes.
        :class:`~can.CanOperationError` when one is left (on SocketCAN the frame the
        kernel already has)."""
        if self._call(self._lib.CAN_Port_SetCANStopTransmit) != lib.CAN_OK:
            raise CanOperationError("qbe2650: a frame already handed to the interface could not be recalled",
                                    lib.CAN_FAILED)
        # On a wire bus the try on the bus ends as it ends (a frame time at most), then
        # every mailbox is free; own frames that waited are not received as sent.
        self._call(self._lib.CAN_Port_WaitSent, _STOP_TRY_MS, None)
        with self._own_lock:
            self._own_waiting.clear()

    def _finish_sending(self):
        """Before the port closes (which drops what still waits): waits while the frames
        left waiting in its mailboxes go out, as long as one does every
        _FINISH_PROGRESS_MS, for _FINISH_LONGEST at most. A frame python-can was told is
        sent goes out, as a SocketCAN socket's queued frames do after its close."""
        left = ctypes.c_int32(0)
        try:
            result = self._call(self._lib.CAN_Port_WaitSent, 0, ctypes.byref(left))
            deadline = time.monotonic() + _FINISH_LONGEST
            while result == lib.CAN_SEND_PENDING and time.monotonic() < deadline:
                before = left.value
                result = self._call(self._lib.CAN_Port_WaitSent, _FINISH_PROGRESS_MS, ctypes.byref(left))
                if result == lib.CAN_SEND_PENDING and left.value >= before:
                    break  # none went out meanwhile: nobody acknowledges
        except CanOperationError:
            pass  # shut down meanwhile

    @property
    def error_code(self):
        """The controller's last error code (0x00 none, 0x10 stuff ... 0x60 CRC)."""
        code = ctypes.c_uint8()
        if self._call(self._lib.CAN_Port_GetCANErrorCode, ctypes.byref(code)) != lib.CAN_OK:
            raise CanOperationError("qbe2650: the port's bus is lost", lib.CAN_FAILED)
        return code.value

    @property
    def state(self):
        """The controller's state: ACTIVE (error-active or error-warning), PASSIVE
        (error-passive) or ERROR (bus-off, or the bus lost). A bus that does not report
        its controller's state (a vcan) is ACTIVE while the port works."""
        state = lib.CAN_PORT_STATE()
        try:
            if self._call(self._lib.CAN_Port_GetState, ctypes.byref(state)) == lib.CAN_OK:
                return {lib.CAN_STATE_ERROR_PASSIVE: BusState.PASSIVE,
                        lib.CAN_STATE_BUS_OFF: BusState.ERROR}.get(state.State, BusState.ACTIVE)
            self.error_code
        except CanOperationError:
            return BusState.ERROR
        return BusState.ACTIVE

    @state.setter
    def state(self, new_state):
        if new_state != BusState.ACTIVE:
            raise NotImplementedError("qbe2650: a port is always an active node")

    @property
    def stats(self):
        """The port's counters since it opened: a dict of Sent, Received, Lost."""
        counters = lib.CAN_PORT_STATS()
        if self._call(self._lib.CAN_Port_GetStats, ctypes.byref(counters)) != lib.CAN_OK:
            raise CanOperationError("qbe2650: the port's bus is lost", lib.CAN_FAILED)
        return {"Sent": counters.Sent, "Received": counters.Received, "Lost": counters.Lost}

    def shutdown(self):
        """Closes the port; safe to call more than once. A receive waiting on another
        thread ends with :class:`~can.CanOperationError` within a quarter second."""
        with self._lock:
            if self._closing:
                return
        # Periodic sends end first, while their frames can still be recalled.
        self.stop_all_periodic_tasks()
        self._finish_sending()
        with self._lock:
            if self._closing:
                return
            self._closing = True
            idle = self._calls == 0
        if idle:
            self._close_port()
        super().shutdown()

    def __del__(self):
        if getattr(self, "_port", None) is not None and not getattr(self, "_closing", True):
            try:
                self.shutdown()
            except Exception:  # pylint: disable=broad-except
                pass

    @staticmethod
    def _detect_available_configs():
        """What the library says this process can reach now: virtual buses with a live
        node in its runtime folder, then the machine's CAN interfaces; each channel opens
        as it is given."""
        return [{"interface": "qbe2650", "channel": info.Binding.decode("utf-8", "surrogateescape")}
                for info in lib.reachable()]



class _PeriodicSend(ModifiableCyclicTaskABC, LimitedDurationCyclicSendTaskABC, RestartableCyclicTaskABC):
    """A periodic send on its own thread. Each frame waits for a free mailbox at most
    until the next one is due (then it is skipped), in short pieces, so that stop()
    ends the task within a few milliseconds even when nobody acknowledges its frames.
    Once stop() returns nothing more of the task goes out: frames it left waiting for
    acknowledgement are recalled (as flush_tx_buffer does, with whatever else waits in
    the port's mailboxes then)."""

    # The longest piece of a wait for a mailbox between two looks at the stop flag.
    _PIECE_MS = 20

    def __init__(self, bus, messages, period, duration, autostart=True, modifier_callback=None):
        super().__init__(messages, period, duration)
        if not period > 0:
            raise ValueError(f"qbe2650: a periodic send needs a period above 0 s, not {period}")
        for msg in self.messages:
            bus._record(msg)  # pylint: disable=protected-access  # refused now, not on the thread
        self._bus = bus
        self._modifier = modifier_callback
        self._guard = threading.Lock()
        self._stop = None    # the Event of the running thread
        self._thread = None
        if autostart:
            self.start()

    def start(self):
        with self._guard:
            if self._thread is not None and self._thread.is_alive() and not self._stop.is_set():
                return
            self._join()
            self._stop = threading.Event()
            end = None if self.duration is None else time.monotonic() + self.duration
            self._thread = threading.Thread(target=self._run, args=(self._stop, end), daemon=True,
                                            name=f"qbe2650 periodic send 0x{self.arbitration_id:X}")
            self._thread.start()

    def stop(self):
        with self._guard:
            if self._stop is not None:
                self._stop.set()
            self._join()

    def _join(self):
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    def _run(self, stop, end):
        bus, period = self._bus, self.period
        index = 0
        waiting = False  # a frame of the task may wait unacknowledged in a mailbox
        due = time.monotonic()
        try:
            while not stop.is_set():
                msg = self.messages[index]
                if self._modifier is not None:
                    self._modifier(msg)
                try:
                    record = bus._record(msg)  # pylint: disable=protected-access
                    with bus._send_lock:  # pylint: disable=protected-access
                        result = bus._send_record(record, max(due + period - time.monotonic(), 0),  # pylint: disable=protected-access
                                                  stop, self._PIECE_MS)
                except CanOperationError as error:
                    LOG.error("qbe2650: periodic send of 0x%X ended: %s", self.arbitration_id, error)
                    return
                if result == lib.CAN_OK:
                    waiting = False
                elif result in (lib.CAN_SEND_PENDING, lib.CAN_SEND_FULL):
                    waiting = True
                else:
                    LOG.error("qbe2650: periodic send of 0x%X ended: %s", self.arbitration_id,
                              bus._not_sent(result))  # pylint: disable=protected-access
                    return
                index = (index + 1) % len(self.messages)
                now = time.monotonic()
                due = max(due + period, now)  # a late frame is not made up in a burst
                if end is not None and now >= end:
                    return
                stop.wait(max(due - now, 0))
        finally:
            if waiting:
                try:
                    bus._call(bus._lib.CAN_Port_SetCANStopTransmit)  # pylint: disable=protected-access
                except CanOperationError:
                    pass  # shut down: the port's close dropped them
