# SPDX-License-Identifier: MIT
"""ctypes declarations of the device library's port interface (QBE2650_CAN.h)."""

import ctypes
import os

from . import _location

CAN_FAILED = 0
CAN_OK = 1
CAN_SEND_PENDING = 2
CAN_SEND_FULL = 3
CAN_SEND_INVALID = 4
CAN_TIMEOUT = 5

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


assert ctypes.sizeof(CAN_MSG) == 20 and ctypes.sizeof(CAN_FILTER) == 20
assert ctypes.sizeof(CAN_PORT_STATS) == 24

_port_p = ctypes.c_void_p
_i32 = ctypes.c_int32

_SIGNATURES = {
    "CAN_Port_Open": [ctypes.c_char_p, ctypes.POINTER(_port_p), ctypes.c_char_p, _i32],
    "CAN_Port_Close": [_port_p],
    "CAN_Port_Send": [_port_p, ctypes.POINTER(CAN_MSG)],
    "CAN_Port_Receive": [_port_p, ctypes.POINTER(CAN_MSG), _i32, ctypes.POINTER(ctypes.c_uint64)],
    "CAN_Port_SetCANSpeed": [_port_p, _i32],
    "CAN_Port_SetCANFilter": [_port_p, ctypes.POINTER(CAN_FILTER)],
    "CAN_Port_GetCANErrorCode": [_port_p, ctypes.POINTER(ctypes.c_uint8)],
    "CAN_Port_SetCANStopTransmit": [_port_p],
    "CAN_Port_SetCANClearReceiveFIFO": [_port_p],
    "CAN_Port_GetStats": [_port_p, ctypes.POINTER(CAN_PORT_STATS)],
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
