#!/usr/bin/env python3
"""Reserves free TCP ports for a test script written in shell or JavaScript.

Prints N ports the kernel picked, on one line, then keeps them bound (not listening) until its
standard input ends or its parent dies. With SO_REUSEADDR on both sides the program under test
and nginx can still bind and listen on them, while the kernel gives them to no other socket:
a port that is only probed and closed can be handed to a client of a test running side by side
before the program binds it.

    hold_ports.py N
"""
import ctypes
import signal
import socket
import sys

PR_SET_PDEATHSIG = 1


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass  # standard input's end still releases the ports
    held = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 0))
        held.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in held), flush=True)
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except (OSError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
