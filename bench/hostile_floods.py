#!/usr/bin/env python3
"""Two floods a hostile client may send the service, with the figures they
leave: run by bench/hostile_floods.sh against a service joined to the
stand-in platform.

  hostile_floods.py tokens PORT PID [SECONDS]
      unauthenticated requests, each with its own forged bearer token of about
      30 KB (a bad signature), from a few connections for SECONDS (default
      30); prints the service's RSS before, right after and a little after.
  hostile_floods.py idle PORT [CONNECTIONS]
      holds CONNECTIONS (default 5000) idle connections, half of them kept
      alive after an answer and half never sending a byte, then pings from
      fresh connections; prints how many pings were answered and how fast.
"""
import base64
import json
import os
import socket
import sys
import threading
import time

PING = "/api/v1/system/ping"
GUARDED = "/api/v1/metrics/application"


def rss_mb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                return int(line.split()[1]) / 1024
    return 0.0


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def forged_token(n):
    header = b64(json.dumps({"alg": "RS256", "typ": "JWT", "kid": "forged"}).encode())
    claims = {"sub": f"forged{n}@svc/users/x", "scp": "applied-permissions/user",
              "exp": int(time.time()) + 3600, "pad": "p" * 22000}
    payload = b64(json.dumps(claims).encode())
    return f"{header}.{payload}.{b64(os.urandom(256))}"


def read_answer(sock, buf):
    """Reads one answer with a Content-Length body; returns (status, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return status, rest[length:]


def tokens(port, pid, seconds):
    before = rss_mb(pid)
    deadline = time.monotonic() + seconds
    counts = {"sent": 0, "401": 0, "other": 0, "errors": 0}
    lock = threading.Lock()

    def worker(k):
        n = k * 10_000_000
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    buf = b""
                    while time.monotonic() < deadline:
                        n += 1
                        req = (f"GET {GUARDED} HTTP/1.1\r\nHost: a\r\n"
                               f"Authorization: Bearer {forged_token(n)}\r\n\r\n")
                        s.sendall(req.encode())
                        status, buf = read_answer(s, buf)
                        with lock:
                            counts["sent"] += 1
                            counts["401" if status == 401 else "other"] += 1
            except (OSError, ConnectionError, ValueError):
                with lock:
                    counts["errors"] += 1

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    after = rss_mb(pid)
    time.sleep(5)
    settled = rss_mb(pid)
    print(f"forged-token flood: {counts['sent']} requests in {seconds} s "
          f"({counts['401']} answered 401, {counts['other']} otherwise, "
          f"{counts['errors']} connection errors)")
    print(f"RSS before {before:.1f} MB, right after {after:.1f} MB, 5 s later {settled:.1f} MB")


def idle(port, connections):
    held = []
    failed_to_hold = 0
    start = time.monotonic()
    for i in range(connections):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            if i % 2 == 0:
                s.sendall(f"GET {PING} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            held.append(s)
        except OSError:
            failed_to_hold += 1
    opened = time.monotonic() - start
    latencies = []
    failures = 0
    for _ in range(100):
        t0 = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(f"GET {PING} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n".encode())
                status, _ = read_answer(s, b"")
                if status != 200:
                    raise ConnectionError(status)
            latencies.append(time.monotonic() - t0)
        except (OSError, ConnectionError, ValueError):
            failures += 1
        time.sleep(0.05)
    still_open = 0
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1, socket.MSG_PEEK) != b"":
                still_open += 1
        except BlockingIOError:
            still_open += 1
        except OSError:
            pass
        s.close()
    latencies.sort()
    if latencies:
        p50 = latencies[len(latencies) // 2] * 1000
        worst = latencies[-1] * 1000
        timing = f"median {p50:.1f} ms, slowest {worst:.1f} ms"
    else:
        timing = "none answered"
    print(f"idle connections: {connections - failed_to_hold} opened in {opened:.1f} s "
          f"({still_open} still open after the pings)")
    print(f"pings from fresh connections: {len(latencies)} of 100 answered, {failures} failed; {timing}")


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("tokens", "idle"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    port = int(sys.argv[2])
    if sys.argv[1] == "tokens":
        tokens(port, int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 30)
    else:
        idle(port, int(sys.argv[3]) if len(sys.argv) > 3 else 5000)


if __name__ == "__main__":
    main()
