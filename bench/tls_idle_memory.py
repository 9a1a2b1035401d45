#!/usr/bin/env python3
"""Memory a server holds per idle TLS keep-alive connection.

Opens COUNT TLS connections to URL, sends one GET on each and reads the whole answer, then
leaves them all open and idle. Prints the growth of the resident size of the server (PID and
its child processes, summed) divided by COUNT, in KiB, after a warm-up that opens and closes a
few connections so that one-time allocations are not counted.

    tls_idle_memory.py URL COUNT CAFILE PID
"""
import os
import resource
import socket
import ssl
import sys
import time
import urllib.parse


def resident_kib(pid):
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    total = 0
    for p in pids:
        with open(f"/proc/{p}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def open_one(context, host, port, path):
    raw = socket.create_connection((host, port))
    conn = context.wrap_socket(raw, server_hostname=host)
    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise SystemExit(f"{host}:{port} closed the connection before answering")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"{path} answered {head.splitlines()[0]!r}, not 200")
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise SystemExit("the answer was cut short")
        body += chunk
    return conn


def main():
    url, count, cafile, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    parts = urllib.parse.urlsplit(url)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 100)), hard))
    context = ssl.create_default_context(cafile=cafile)
    for conn in [open_one(context, parts.hostname, parts.port, parts.path) for _ in range(50)]:
        conn.close()
    time.sleep(0.5)
    before = resident_kib(pid)
    conns = [open_one(context, parts.hostname, parts.port, parts.path) for _ in range(count)]
    time.sleep(0.5)  # the server turns the last connections idle
    after = resident_kib(pid)
    print(f"{(after - before) / count:.1f}")
    for conn in conns:
        conn.close()


if __name__ == "__main__":
    main()
