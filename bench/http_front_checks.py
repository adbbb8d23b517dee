#!/usr/bin/env python3
"""Hostile-client checks of an HTTP front, printed as figures (not a test).

  http_front_checks.py HOST PORT PID

PID is the serving process, whose memory and threads are read from /proc.
Each check prints one line; nothing here asserts.
"""
import socket
import sys
import threading
import time

host, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
PING = b"GET /api/v1/system/ping HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"


def status_field(name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    return "?"


def connect():
    s = socket.create_connection((host, port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_status(s, timeout):
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    line = data.split(b"\r\n", 1)[0].decode(errors="replace")
    return line


def timed_ping(timeout=10.0):
    start = time.monotonic()
    s = connect()
    s.sendall(PING)
    line = read_status(s, timeout)
    s.close()
    return line, (time.monotonic() - start) * 1000


def big_post():
    total = 600 * 1024 * 1024
    s = connect()
    s.sendall(b"POST /api/v1/system/ping HTTP/1.1\r\nHost: bench\r\n"
              b"Content-Length: %d\r\n\r\n" % total)
    sent = [0]

    def pump():
        block = b"\0" * (1 << 20)
        try:
            while sent[0] < total:
                n = s.send(block[: min(len(block), total - sent[0])])
                sent[0] += n
        except OSError:
            pass

    t = threading.Thread(target=pump)
    t.start()
    line = read_status(s, 30)
    s.close()
    t.join()
    print(f"600 MB POST: answer {line!r} after {sent[0] / 2**20:.1f} MB sent; "
          f"peak RSS (VmHWM) {int(status_field('VmHWM')) / 1024:.1f} MB")


def stalls():
    first = connect()
    first.sendall(PING)
    read_status(first, 5)
    first.close()
    idle = [connect() for _ in range(8)]
    slow = [connect() for _ in range(3)]
    stop = threading.Event()

    def drip():
        head = b"GET /api/v1/system/ping HTTP/1.1\r\nHost: bench\r\nX-Slow: "
        i = 0
        while not stop.is_set():
            for s in slow:
                try:
                    s.send(head[i:i + 1] if i < len(head) else b"a")
                except OSError:
                    pass
            i += 1
            stop.wait(0.5)

    t = threading.Thread(target=drip)
    t.start()
    time.sleep(1.0)
    line, ms = timed_ping()
    stop.set()
    t.join()
    for s in idle + slow:
        s.close()
    print(f"8 idle + 3 slow-header connections: new ping {line!r} in {ms:.1f} ms")


def many_idle():
    conns = []
    for _ in range(2000):
        conns.append(connect())
    time.sleep(0.5)
    line, ms = timed_ping()
    threads = status_field("Threads")
    rss = int(status_field("VmRSS")) / 1024
    for s in conns:
        s.close()
    print(f"2,000 idle connections: new ping {line!r} in {ms:.1f} ms; "
          f"{threads} threads; RSS {rss:.1f} MB")


print(f"threads at rest: {status_field('Threads')}")
big_post()
stalls()
many_idle()
