#!/usr/bin/python3
"""Holds many idle keep-alive connections to 127.0.0.1:8000 for scripts/load-idle.sh.

Opens N connections, spread over the loopback source addresses 127.0.0.2, 127.0.0.3, ... at most
PER_SOURCE on each (the local port range of one source address holds about 28,000), sends one
CORS preflight on each and reads its 204, so that every connection is a kept-alive one waiting
for its next request, and then holds them all without a byte more. It prints "open N" once they
are all open (or "open K of N" when some could not be), then waits for a line on standard input
(or its end), then counts the connections the service has closed meanwhile, prints
"still-open K closed-by-service M" and exits. Loopback only; every wait is bounded.

Usage: idle-connections.py N [PER_SOURCE]   (default PER_SOURCE 25000)
"""
import resource
import selectors
import socket
import sys
import time

HOST, PORT = "127.0.0.1", 8000
REQUEST = (b"OPTIONS /create HTTP/1.1\r\nHost: t\r\nOrigin: http://front.example\r\n"
           b"Access-Control-Request-Method: POST\r\n\r\n")


def main():
    n = int(sys.argv[1])
    per_source = int(sys.argv[2]) if len(sys.argv) > 2 else 25000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < n + 64:
        print(f"idle-connections: the descriptor limit {hard} is too small for {n}", file=sys.stderr)
        return 1

    sel = selectors.DefaultSelector()
    pending = {}  # socket -> bytes of the reply read so far
    held, failed = [], 0
    deadline = time.monotonic() + 120
    i = 0
    # Connect in waves, so that the listen backlog is never far overrun.
    while (i < n or pending) and time.monotonic() < deadline:
        while i < n and len(pending) < 512:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((f"127.0.0.{2 + i // per_source}", 0))
            s.settimeout(10)
            try:
                s.connect((HOST, PORT))
                s.sendall(REQUEST)
            except OSError:
                failed += 1
                s.close()
                i += 1
                continue
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            pending[s] = b""
            i += 1
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                del pending[s]
                s.close()
                failed += 1
                continue
            pending[s] += data
            if b"\r\n\r\n" in pending[s]:
                sel.unregister(s)
                ok = pending.pop(s).startswith(b"HTTP/1.1 204")
                if ok:
                    held.append(s)
                else:
                    s.close()
                    failed += 1
    for s in pending:
        s.close()
    failed += len(pending)
    print(f"open {len(held)}" if len(held) == n else f"open {len(held)} of {n}", flush=True)

    sys.stdin.readline()
    # A connection the service closed meanwhile reads as end of file (or a reset).
    closed = 0
    for s in held:
        try:
            if s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    print(f"still-open {len(held) - closed} closed-by-service {closed}", flush=True)
    for s in held:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
