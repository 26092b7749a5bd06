# SPDX-License-Identifier: MIT
"""python-can interface ``qbe2650`` for the ports of the QBE2650 CAN adapter's device
library: ``can.Bus(interface="qbe2650", channel="virtual:lab")``."""

from .bus import BITRATES, FILTER_SLOTS, Qbe2650Bus

__all__ = ["BITRATES", "FILTER_SLOTS", "Qbe2650Bus"]
