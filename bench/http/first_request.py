"""Latency of a first request on a fresh connection, ours against the anchor, turn about.

Usage: first_request.py OUR_PORT ANCHOR_PORT PATH COUNT. Times connect, one GET and reading the
whole answer (Content-Length), then closes; prints each side's median and the ratio.
"""
import socket
import statistics
import sys
import time


def one(port, path):
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("closed before the head")
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("closed before the body")
            body += chunk
    return (time.perf_counter() - start) * 1000


def main():
    ours, anchor, path, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    for _ in range(20):  # warm-up
        one(ours, path)
        one(anchor, path)
    a, b = [], []
    for _ in range(count):
        a.append(one(ours, path))
        b.append(one(anchor, path))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"first request keldaro: median {ma:.3f} ms")
    print(f"first request nginx:   median {mb:.3f} ms")
    print(f"first request ratio (keldaro/nginx): {ma / mb:.2f}  (target <= 2)")


main()
