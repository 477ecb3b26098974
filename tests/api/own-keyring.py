#!/usr/bin/env python3
"""Runs a command in a new session key ring of its own, so that the passwords the library keeps for the logon
session (the kernel's session key ring) neither come from nor go to other runs. Where the kernel refuses a new
key ring (a sandbox without keyctl) the command runs as it is, and says so on standard error.

Usage: own-keyring.py COMMAND [ARGUMENTS]"""
import ctypes
import os
import platform
import sys

KEYCTL_JOIN_SESSION_KEYRING = 1
SYSCALL = {"x86_64": 250, "aarch64": 219, "i386": 288, "i686": 288, "armv7l": 311}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    number = SYSCALL.get(platform.machine())
    joined = -1
    if number is not None:
        libc = ctypes.CDLL(None, use_errno=True)
        joined = libc.syscall(ctypes.c_long(number), ctypes.c_long(KEYCTL_JOIN_SESSION_KEYRING), None)
    if joined < 0:
        print("own-keyring: no session key ring of its own here (%s)" % os.strerror(ctypes.get_errno() or 38),
              file=sys.stderr)
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
