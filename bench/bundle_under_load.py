#!/usr/bin/env python3
"""Load for bench/bundle_under_load.sh: authenticated requests at a steady
rate, log files for the shipping to upload, and a support bundle taken in
the middle of it all.

  bundle_under_load.py token STANDIN_PORT JOIN_KEY_FILE
      prints an admin bearer token of the stand-in, got by a join request
      signed with the join key (HS256, as a service joins).
  bundle_under_load.py load SERVICE_PORT TOKEN SECONDS RATE ARCHIVE_DIR
      sends RATE authenticated GET /api/v1/metrics per second from a few
      keep-alive connections and places a 1 MB log file in ARCHIVE_DIR every
      second, for SECONDS; prints the requests sent and answered by status.
  bundle_under_load.py bundle SERVICE_PORT TOKEN OUT_ZIP COUNT INTERVAL_MS
      asks for a support bundle with COUNT passes INTERVAL_MS apart and
      stores it in OUT_ZIP.
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import sys
import threading
import time


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def admin_token(standin_port, join_key_file):
    key_hex = open(join_key_file).read().strip()
    key = bytes.fromhex(key_hex)
    block = 32
    pad = (block - len(key) % block) % block if key else block
    signing_key = key + bytes([pad]) * pad
    key_id = hashlib.sha256(key).hexdigest()[:6]
    kid = hashlib.sha256(key_hex.encode()).hexdigest()
    now = int(time.time() * 1000)
    claims = {"exp": now + 180000, "iat": now, "node_id": "generate-admin-token",
              "service_id": "kqvt@bench", "kid": kid, "skip_node_registration": True}
    header = {"alg": "HS256", "kid": key_id, "typ": "JWT"}
    signing_input = b64(json.dumps(header, separators=(",", ":")).encode()) + "." + \
        b64(json.dumps(claims, separators=(",", ":")).encode())
    signature = hmac.new(signing_key, signing_input.encode(), hashlib.sha256).digest()
    conn = http.client.HTTPConnection("127.0.0.1", standin_port, timeout=10)
    conn.request("POST", "/access/api/v1/registry/join", body=signing_input + "." + b64(signature),
                 headers={"Content-Type": "text/plain"})
    answer = conn.getresponse()
    body = answer.read()
    if answer.status != 200:
        sys.exit(f"join refused: {answer.status} {body[:300]!r}")
    return json.loads(body)["token"]


def load(port, token, seconds, rate, archive_dir):
    end = time.monotonic() + seconds
    workers = 4
    counts = {}
    lock = threading.Lock()

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        gap = workers / rate
        next_at = time.monotonic()
        while time.monotonic() < end:
            try:
                conn.request("GET", "/api/v1/metrics", headers={"Authorization": "Bearer " + token})
                answer = conn.getresponse()
                answer.read()
                status = answer.status
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                status = "error"
            with lock:
                counts[status] = counts.get(status, 0) + 1
            next_at += gap
            pause = next_at - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for t in threads:
        t.start()
    line = b"2026-07-20T10:00:00.000Z|0123456789abcdef|GET|/api/v1/system/ping|200|13|0|1|bench\n"
    n = 0
    while time.monotonic() < end:
        n += 1
        tmp = os.path.join(archive_dir, f".bench-request-{n}.tmp")
        with open(tmp, "wb") as f:
            f.write(line * (1_000_000 // len(line)))
        os.rename(tmp, os.path.join(archive_dir, f"bench-request-{n:05d}.log"))
        time.sleep(1)
    for t in threads:
        t.join()
    total = sum(counts.values())
    print(f"requests: {total} in {seconds} s ({total / seconds:.0f}/s), by status: {counts}; "
          f"log files placed: {n}")


def bundle(port, token, out_zip, count, interval_ms):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    body = json.dumps({"parameters": {"configuration": False, "system": False,
                                      "logs": {"include": False},
                                      "thread_dump": {"count": count, "interval": interval_ms}}})
    conn.request("PUT", "/api/v1/system/support/bundle/under-load", body=body,
                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json",
                          "X-Zorvex-Service-Id": "kqvt@bench", "X-Zorvex-Node-Id": "bench-node"})
    answer = conn.getresponse()
    data = answer.read()
    if answer.status != 200:
        sys.exit(f"bundle refused: {answer.status} {data[:300]!r}")
    with open(out_zip, "wb") as f:
        f.write(data)
    print(f"bundle: {len(data)} bytes in {out_zip}")


def main():
    what = sys.argv[1]
    if what == "token":
        print(admin_token(int(sys.argv[2]), sys.argv[3]))
    elif what == "load":
        load(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), float(sys.argv[5]), sys.argv[6])
    elif what == "bundle":
        bundle(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
