#!/usr/bin/env python3
"""Swaps a report's folder for links at the moments a run reaches it.

Usage: folder_swapper.py PARENT READY SECONDS

PARENT holds `folder` (the report's folder), `lnk` and `lnkv` (links).
When a run opens `folder/kept` (its look at the report's entry, after the
folder's checks), `folder` and `lnk` are exchanged; when it then writes a
temporary file there, `folder` and `lnkv` are. Each exchange is undone
after SECONDS, or when the run never comes to it within them, so the test
stays bounded whatever the run does. READY is made once the watch is set.
"""
import ctypes
import os
import select
import struct
import sys
import time

IN_MODIFY, IN_OPEN = 0x2, 0x20
AT_FDCWD, RENAME_EXCHANGE, SYS_RENAMEAT2 = -100, 2, 316
libc = ctypes.CDLL(None, use_errno=True)


def exchange(parent, a, b):
    if libc.syscall(SYS_RENAMEAT2, AT_FDCWD, os.path.join(parent, a).encode(), AT_FDCWD,
                    os.path.join(parent, b).encode(), RENAME_EXCHANGE) != 0:
        sys.exit("cannot exchange %s and %s: %s" % (a, b, os.strerror(ctypes.get_errno())))


def events(watch, deadline):
    """Names and masks of the events that come before deadline[0]."""
    while time.monotonic() < deadline[0]:
        ready, _, _ = select.select([watch], [], [], max(0.0, deadline[0] - time.monotonic()))
        if not ready:
            return
        data = os.read(watch, 65536)
        at = 0
        while at < len(data):
            _, mask, _, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
            at += 16 + size
            yield name, mask


def main():
    parent, ready, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    watch = libc.inotify_init1(0)
    if watch < 0 or libc.inotify_add_watch(watch, os.path.join(parent, "folder").encode(),
                                           IN_OPEN | IN_MODIFY) < 0:
        sys.exit("cannot watch the folder: %s" % os.strerror(ctypes.get_errno()))
    open(ready, "w").close()
    deadline = [time.monotonic() + seconds]
    swapped = []
    for name, mask in events(watch, deadline):
        if not swapped and name == "kept" and mask & IN_OPEN:
            exchange(parent, "folder", "lnk")
            swapped.append("lnk")
            deadline[0] = time.monotonic() + seconds
        elif swapped == ["lnk"] and name.startswith(".serialno.tmp-") and mask & IN_MODIFY:
            exchange(parent, "folder", "lnkv")
            swapped.append("lnkv")
            deadline[0] = time.monotonic() + seconds
            break
    if swapped == ["lnk", "lnkv"]:
        time.sleep(max(0.0, deadline[0] - time.monotonic()))
    for link in reversed(swapped):
        exchange(parent, "folder", link)


main()
