#!/usr/bin/python3
"""Replays hostile clients against a running service on 127.0.0.1:8000 and prints, for each
attack, the service's resident memory (at start, at peak, 5 s after), its threads and open
descriptors, what the attacking clients saw, and the latency of a /query measured beside
the attack against its latency on the idle service.

Usage: attack.py SERVICE_PID QUERY_ID [ATTACK ...]   (loopback only; every loop is bounded)
Attacks: urlencoded multipart slowloris idle attempts chunked gigabyte (default: all).
Settings (environment): ATTACK_HEAD_TIMEOUT, the head time-out the service runs with (s).
"""
import asyncio
import multiprocessing
import os
import resource
import socket
import statistics
import sys
import threading
import time

HOST, PORT = "127.0.0.1", 8000
MiB = 1 << 20


def status_of(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    rss = int(out["VmRSS"].split()[0]) * 1024
    threads = int(out["Threads"])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, threads, fds


class Sampler(threading.Thread):
    """Samples the service every 20 ms until stopped: peak memory, threads, descriptors."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.peak, self.threads, self.fds = pid, False, 0, 0, 0

    def run(self):
        while not self.stop:
            rss, threads, fds = status_of(self.pid)
            self.peak = max(self.peak, rss)
            self.threads = max(self.threads, threads)
            self.fds = max(self.fds, fds)
            time.sleep(0.02)


def one_query(query_id, timeout=10.0):
    """One /query on a fresh connection; seconds, or None when it was not answered 200."""
    body = f"id={query_id}".encode()
    req = (b"POST /query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, PORT), timeout=timeout) as s:
            s.sendall(req)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    if not data.startswith(b"HTTP/1.1 200"):
        return None
    return time.monotonic() - start


class Prober:
    """Sends /query one after another beside an attack, at most one every 100 ms, from a
    process of its own so that the attacking clients do not delay it."""

    def __init__(self, query_id):
        self.query_id = query_id
        self.stop_event = multiprocessing.Event()
        self.results = multiprocessing.Queue()
        self.process = multiprocessing.Process(target=self._run, daemon=True)
        self.times, self.failed = [], 0

    def _run(self):
        times, failed = [], 0
        while not self.stop_event.is_set():
            t = one_query(self.query_id)
            if t is None:
                failed += 1
            else:
                times.append(t)
            time.sleep(0.1)
        self.results.put((times, failed))

    def start(self):
        self.process.start()

    def finish(self):
        self.stop_event.set()
        self.times, self.failed = self.results.get()
        self.process.join()


def idle_latency(query_id, n=30):
    times = [t for t in (one_query(query_id) for _ in range(n)) if t is not None]
    return statistics.median(times) if times else float("nan")


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---- the attacks: each returns a text saying what the clients saw ----

async def read_reply(reader, limit=30.0):
    try:
        data = await asyncio.wait_for(reader.read(4096), limit)
    except asyncio.TimeoutError:
        return "no answer"
    except OSError:
        return "reset"
    if not data:
        return "closed"
    return data.split(b"\r\n", 1)[0].decode(errors="replace").replace("HTTP/1.1 ", "")


async def big_bodies(n, make_request):
    async def one():
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
        except OSError:
            return "connect failed"
        head, body = make_request()
        reply_task = asyncio.ensure_future(read_reply(reader, 120))
        try:
            writer.write(head)
            view = memoryview(body)
            for i in range(0, len(body), 1 << 20):
                if reply_task.done():
                    break
                writer.write(view[i:i + (1 << 20)])
                await writer.drain()
        except OSError:
            pass
        answer = await reply_task
        writer.close()
        return answer
    results = await asyncio.gather(*(one() for _ in range(n)))
    return tally(results)


def tally(results):
    counts = {}
    for r in results:
        counts[r] = counts.get(r, 0) + 1
    return ", ".join(f"{v}x {k}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))


def urlencoded_request():
    body = b"id=" + b"x" * (10 * MiB - 3)
    head = (b"POST /query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
    return head, body


def multipart_request():
    value = b"d" * (42 * MiB - 4096)
    body = (b"--b\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\nmp\r\n"
            b"--b\r\nContent-Disposition: form-data; name=\"desc\"\r\n\r\n" + value + b"\r\n--b--\r\n")
    head = (b"POST /create HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
    return head, body


async def slowloris(n=1000, gap=5.0, limit=None):
    limit = limit or float(os.environ.get("ATTACK_HEAD_TIMEOUT", "60")) + 15
    head = b"POST /query HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"a" * 4000
    closed_at = []
    start = time.monotonic()

    async def one():
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
        except OSError:
            return "connect failed"
        read = asyncio.ensure_future(reader.read(4096))
        i = 0
        while time.monotonic() - start < limit:
            if read.done():
                break
            try:
                writer.write(head[i:i + 1])
                await writer.drain()
            except OSError:
                break
            i += 1
            await asyncio.wait([read], timeout=gap)
        if read.done():
            closed_at.append(time.monotonic() - start)
            data = read.result() if not read.exception() else b""
            answer = data.split(b"\r\n", 1)[0].decode(errors="replace").replace("HTTP/1.1 ", "")
            answer = answer or "closed"
        else:
            read.cancel()
            answer = "still open at the end"
        writer.close()
        return answer

    results = await asyncio.gather(*(one() for _ in range(n)))
    last = max(closed_at) if closed_at else float("nan")
    return f"{tally(results)}; last closed {last:.1f} s after the start"


async def idle(n=5000, hold=20.0):
    reads, writers, failed = [], [], 0
    for _ in range(n):
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
        except OSError:
            failed += 1
            continue
        reads.append(asyncio.ensure_future(reader.read(1)))
        writers.append(writer)
    await asyncio.sleep(hold)
    closed = sum(1 for r in reads if r.done())
    for r in reads:
        r.cancel()
    for w in writers:
        w.close()
    return (f"{len(writers)} opened ({failed} failed to connect), {closed} closed by the service "
            f"within {hold:.0f} s")


async def attempts(n=10000):
    sem = asyncio.Semaphore(n)

    async def one():
        async with sem:
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), 30)
            except (OSError, asyncio.TimeoutError):
                return "connect failed"
            try:
                writer.write(b"GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n")
                await writer.drain()
            except OSError:
                pass
            answer = await read_reply(reader, 60)
            writer.close()
            return answer
    results = await asyncio.gather(*(one() for _ in range(n)))
    return tally(results)


def endless(chunked, limit_bytes=4 << 30, limit_s=30.0):
    """One body that never ends (chunked) or announces 1 GiB; sent until the service stops it."""
    if chunked:
        head = (b"POST /query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        piece = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"
    else:
        head = (b"POST /query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: %d\r\n\r\n" % (1 << 30))
        piece = b"x" * 0x10000
    sent = 0
    answer = "none"
    start = time.monotonic()
    with socket.create_connection((HOST, PORT)) as s:
        s.setblocking(False)
        buf = head + piece
        while sent < limit_bytes and time.monotonic() - start < limit_s:
            try:
                data = s.recv(4096)
                if data:
                    answer = data.split(b"\r\n", 1)[0].decode(errors="replace").replace("HTTP/1.1 ", "")
                    continue
                break
            except BlockingIOError:
                pass
            except OSError:
                break
            try:
                n = s.send(buf)
                sent += n
                buf = buf[n:] or piece
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                break
    return f"answer {answer}; {sent / MiB:.1f} MiB sent before the service stopped reading, in {time.monotonic() - start:.1f} s"


ATTACKS = {
    "urlencoded": ("48 concurrent 10 MiB URL-encoded bodies", lambda: big_bodies(48, urlencoded_request)),
    "multipart": ("48 concurrent 42 MiB multipart bodies", lambda: big_bodies(48, multipart_request)),
    "slowloris": ("1000 slowloris, one header byte every 5 s", slowloris),
    "idle": ("5000 idle connections held 20 s", idle),
    "attempts": ("10,000 concurrent connection attempts", attempts),
    "chunked": ("one endless chunked body", lambda: asyncio.to_thread(endless, True)),
    "gigabyte": ("one 1 GiB body", lambda: asyncio.to_thread(endless, False)),
}


def main():
    pid, query_id = int(sys.argv[1]), sys.argv[2]
    names = sys.argv[3:] or list(ATTACKS)
    raise_nofile()
    idle_p50 = idle_latency(query_id)
    print(f"idle /query latency: p50 {idle_p50 * 1000:.1f} ms")
    rows = []
    for name in names:
        title, run = ATTACKS[name]
        time.sleep(2)
        # The idle latency is taken again right before each attack: on a shared machine it
        # moves from minute to minute.
        idle_p50 = idle_latency(query_id, 15)
        rss0, threads0, fds0 = status_of(pid)
        sampler, prober = Sampler(pid), Prober(query_id)
        sampler.start()
        prober.start()
        began = time.monotonic()
        seen = asyncio.run(run())
        took = time.monotonic() - began
        prober.finish()
        time.sleep(5)
        sampler.stop = True
        sampler.join()
        rss5, threads5, fds5 = status_of(pid)
        during = sorted(prober.times)
        p50 = statistics.median(during) if during else float("nan")
        p99 = during[int(len(during) * 0.99)] if during else float("nan")
        rows.append((title, rss0, sampler.peak, rss5, threads0, sampler.threads, threads5, fds0,
                     sampler.fds, fds5, p50, p99, len(during), prober.failed, seen, took))
        print(f"\n== {title} ({took:.1f} s)\n   clients saw: {seen}\n"
              f"   resident memory: start {rss0 / MiB:.1f} MiB, peak {sampler.peak / MiB:.1f} MiB, "
              f"5 s after {rss5 / MiB:.1f} MiB ({(rss5 - rss0) * 100 / rss0:+.1f}%)\n"
              f"   threads: start {threads0}, peak {sampler.threads}, 5 s after {threads5}; "
              f"descriptors: start {fds0}, peak {sampler.fds}, 5 s after {fds5}\n"
              f"   /query beside it: {len(during)} answered, {prober.failed} not; p50 "
              f"{p50 * 1000:.1f} ms against {idle_p50 * 1000:.1f} ms idle just before "
              f"({p50 / idle_p50:.2f}x), p99 {p99 * 1000:.1f} ms", flush=True)


if __name__ == "__main__":
    main()
