#!/usr/bin/env python3
"""Stalled clients against an HTTP server on 127.0.0.1, and what a new client sees meanwhile.

    stalled_clients.py PORT PIDS heads|uploads [COUNT]

Opens COUNT (512) connections that each send a complete `POST /start` head and then stall:
"heads" announces a body of 100 bytes and sends none of it, "uploads" announces 1 MiB and sends
1 MiB - 1 byte of it. Then, with the connections still open, it prints the resident memory of the
processes PIDS (comma-separated: a server and its workers) before and after, and how 20 fresh
`GET /ping` on new connections fared (answered, median and slowest latency; 5 s each at most).
"""
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench import http_get, status_field  # noqa: E402  (bench/bench.py)

MIB = 1024 * 1024


def resident_kib(pids):
    return sum(status_field(pid, "VmRSS") or 0 for pid in pids)


def ping(port):
    """Milliseconds until a fresh /ping was answered 200, or None."""
    began = time.monotonic()
    answer = http_get(port, "/ping", timeout=5)
    if answer is None or answer[0] != 200:
        return None
    return (time.monotonic() - began) * 1000


def main():
    port, pids, mode = int(sys.argv[1]), sys.argv[2].split(","), sys.argv[3]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 512
    announced, sent = (100, 0) if mode == "heads" else (MIB, MIB - 1)
    head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % (port, announced))
    body = b" " * sent
    idle = resident_kib(pids)
    held, refused = [], 0
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            held.append(s)
            s.sendall(head + body)
        except OSError:
            refused += 1
    time.sleep(2)
    loaded = resident_kib(pids)
    times = [ping(port) for _ in range(20)]
    answered = [t for t in times if t is not None]
    print(f"{mode} x{count}: resident {idle / 1024:.1f} MiB idle -> {loaded / 1024:.1f} MiB "
          f"(+{(loaded - idle) / 1024:.1f}); {refused} sends failed; /ping answered "
          f"{len(answered)} of 20" + (f", median {statistics.median(answered):.2f} ms, "
                                      f"max {max(answered):.2f} ms" if answered else ""))
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
