# SPDX-License-Identifier: MIT
"""ctypes declarations of the device library's port interface (QBE2650_CAN.h)."""

import ctypes
import os

from . import _location
from ._header import (CAN_FAILED, CAN_FILTER_SLOTS, CAN_KIND_SOCKETCAN, CAN_KIND_VIRTUAL, CAN_OK,
                      CAN_SEND_FULL, CAN_SEND_INVALID, CAN_SEND_PENDING, CAN_TIMEOUT, WORD_EXTENDED)

RESULT_NAMES = {
    CAN_FAILED: "CAN_FAILED",
    CAN_OK: "CAN_OK",
    CAN_SEND_PENDING: "CAN_SEND_PENDING",
    CAN_SEND_FULL: "CAN_SEND_FULL",
    CAN_SEND_INVALID: "CAN_SEND_INVALID",
    CAN_TIMEOUT: "CAN_TIMEOUT",
}


class CAN_MSG(ctypes.LittleEndianStructure):
    _pack_ = 1
    _fields_ = [
        ("IDE", ctypes.c_uint16),
        ("Reserved", ctypes.c_uint16),
        ("ID", ctypes.c_uint32),
        ("DLC", ctypes.c_uint16),
        ("Data", ctypes.c_uint8 * 8),
        ("RTR", ctypes.c_uint16),
    ]


class CAN_FILTER(ctypes.LittleEndianStructure):
    _pack_ = 1
    _fields_ = [
        ("Number", ctypes.c_uint16),
        ("Reserved0", ctypes.c_uint16),
        ("ID", ctypes.c_uint32),
        ("Mask", ctypes.c_uint32),
        ("RTR", ctypes.c_uint16),
        ("IDE", ctypes.c_uint16),
        ("Activation", ctypes.c_uint16),
        ("Reserved1", ctypes.c_uint16),
    ]


class CAN_PORT_STATS(ctypes.Structure):
    _fields_ = [
        ("Sent", ctypes.c_uint64),
        ("Received", ctypes.c_uint64),
        ("Lost", ctypes.c_uint64),
    ]


CAN_STATE_ERROR_ACTIVE = 0
CAN_STATE_ERROR_WARNING = 1
CAN_STATE_ERROR_PASSIVE = 2
CAN_STATE_BUS_OFF = 3


class CAN_PORT_STATE(ctypes.Structure):
    _fields_ = [
        ("State", ctypes.c_int32),
        ("TxErrors", ctypes.c_uint32),
        ("RxErrors", ctypes.c_uint32),
    ]


class CAN_PORT_INFO(ctypes.Structure):
    _fields_ = [
        ("Kind", ctypes.c_int32),
        ("BitRate", ctypes.c_uint32),
        ("Binding", ctypes.c_char * 80),
        ("Name", ctypes.c_char * 72),
        ("Folder", ctypes.c_char * 4096),
    ]


assert ctypes.sizeof(CAN_MSG) == 20 and ctypes.sizeof(CAN_FILTER) == 20
assert ctypes.sizeof(CAN_PORT_STATS) == 24 and ctypes.sizeof(CAN_PORT_INFO) == 4256

_port_p = ctypes.c_void_p
_i32 = ctypes.c_int32

_SIGNATURES = {
    "CAN_Port_Open": [ctypes.c_char_p, ctypes.POINTER(_port_p), ctypes.c_char_p, _i32],
    "CAN_Port_Close": [_port_p],
    "CAN_Port_SendTimeout": [_port_p, ctypes.POINTER(CAN_MSG), _i32],
    "CAN_Port_WaitSent": [_port_p, _i32, ctypes.POINTER(_i32)],
    "CAN_Port_Receive": [_port_p, ctypes.POINTER(CAN_MSG), _i32, ctypes.POINTER(ctypes.c_uint64)],
    "CAN_Port_SetCANSpeed": [_port_p, _i32],
    "CAN_Port_SetCANSpeedEx": [_port_p, _i32, ctypes.c_char_p, _i32],
    "CAN_Port_SetCANFilter": [_port_p, ctypes.POINTER(CAN_FILTER)],
    "CAN_Port_GetCANErrorCode": [_port_p, ctypes.POINTER(ctypes.c_uint8)],
    "CAN_Port_SetCANStopTransmit": [_port_p],
    "CAN_Port_SetCANClearReceiveFIFO": [_port_p],
    "CAN_Port_GetStats": [_port_p, ctypes.POINTER(CAN_PORT_STATS)],
    "CAN_Port_Describe": [ctypes.c_char_p, ctypes.POINTER(CAN_PORT_INFO), ctypes.c_char_p, _i32],
    "CAN_Port_GetInfo": [_port_p, ctypes.POINTER(CAN_PORT_INFO)],
    "CAN_Port_BitRate": [_i32, ctypes.POINTER(ctypes.c_uint32)],
    "CAN_Port_BitRateCode": [ctypes.c_uint32, ctypes.POINTER(_i32)],
    "CAN_Port_Reachable": [ctypes.POINTER(CAN_PORT_INFO), _i32, ctypes.POINTER(_i32)],
    "CAN_Port_GetState": [_port_p, ctypes.POINTER(CAN_PORT_STATE)],
}

_lib = None


def library():
    """The loaded device library: in a build tree the library built beside this
    package, installed the one the system's loader finds by its SONAME."""
    global _lib
    if _lib is None:
        lib = ctypes.CDLL(_location.path() or "libQBE2650_CAN.so.1", use_errno=True)
        for name, argtypes in _SIGNATURES.items():
            function = getattr(lib, name)
            function.argtypes = argtypes
            function.restype = _i32
        _lib = lib
    return _lib


def bit_rates():
    """The ports' bit rates in bit/s, by code (the index), as the library has them."""
    rates = []
    rate = ctypes.c_uint32()
    while library().CAN_Port_BitRate(len(rates), ctypes.byref(rate)) == CAN_OK:
        rates.append(rate.value)
    return tuple(rates)


def bit_rate_code(bitrate):
    """The library's code for a bit rate in bit/s, or None when the ports have no such rate."""
    try:
        value = int(bitrate)
    except (TypeError, ValueError):
        return None
    if not 0 <= value < 2**32:
        return None
    code = _i32()
    return code.value if library().CAN_Port_BitRateCode(value, ctypes.byref(code)) == CAN_OK else None


def reachable():
    """The buses the library says this process can reach now, as CAN_PORT_INFO records."""
    lib = library()
    count = _i32()
    while True:
        if lib.CAN_Port_Reachable(None, 0, ctypes.byref(count)) != CAN_OK:
            return []
        infos = (CAN_PORT_INFO * max(count.value, 1))()
        wanted = count.value
        if lib.CAN_Port_Reachable(infos, wanted, ctypes.byref(count)) != CAN_OK:
            return []
        if count.value <= wanted:  # else one came meanwhile: ask again
            return list(infos[:count.value])


def library_file():
    """The file the library was loaded from (as the process's memory map names it)."""
    lib = library()
    address = ctypes.cast(lib.CAN_Port_Open, ctypes.c_void_p).value
    try:
        with open("/proc/self/maps", encoding="utf-8") as maps:
            for line in maps:
                fields = line.split()
                low, high = (int(x, 16) for x in fields[0].split("-"))
                if low <= address < high and len(fields) >= 6:
                    return os.path.realpath(fields[5])
    except OSError:
        pass
    return None
