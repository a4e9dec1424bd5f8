#!/usr/bin/python3
"""Replays hostile clients against a running service on 127.0.0.1:8000 and prints, for each
attack, the service's resident memory (at start, at peak, 5 s after), its threads and open
descriptors, the CPU time it spent, what the attacking clients saw, and the latency of a /query
measured beside the attack against its latency on the idle service just before.

The latency is measured the same way both times, so that the two figures compare: a prober
process of its own (on its own CPUs when ATTACK_PROBE_CPUS is set) sends one /query on a fresh
connection every ATTACK_PROBE_GAP seconds, for ATTACK_IDLE_SECONDS on the idle service and then
for as long as the attack lasts. Attacks that are over in a moment are repeated in rounds until
ATTACK_MIN_SECONDS have passed, so that enough probes fall beside them. Both sides are reported
as median and 90th percentile with their sample counts.

Usage: attack.py SERVICE_PID QUERY_ID [ATTACK ...]   (loopback only; every loop is bounded)
Attacks: urlencoded multipart heads slowloris idle attempts chunked gigabyte (default: all).
"copies" alone measures instead the peak memory of one /query and one /create with a large
field (ATTACK_COPIES_FIELD bytes, default 8 MiB; the write needs ATTACK_WRITER_MNEMONIC and
ATTACK_CONTRACT_ACCOUNT), in multiples of the field.
Settings (environment): ATTACK_HEAD_TIMEOUT, the head time-out the service runs with (s);
ATTACK_PROBE_GAP (default 0.05 s), ATTACK_IDLE_SECONDS (default 6), ATTACK_MIN_SECONDS (default
6), ATTACK_PROBE_CPUS (a CPU list such as 10-11; default: the CPUs this script runs on),
ATTACK_SERVICE_CPUS (the service's CPU list, when it is pinned: then the CPU time that other
programs took on those CPUs during each attack is shown too), ATTACK_PROBE_LOG (a file that
each probe appends a line to: "P", its wall-clock start and its latency in seconds, -1 when it
was not answered 200; to line probes up with another program's timings).
"""
import asyncio
import itertools
import multiprocessing
import os
import resource
import socket
import statistics
import sys
import threading
import time
import urllib.parse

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


def cpu_list(text):
    """The CPUs of a taskset list such as "0-3,8"."""
    cpus = set()
    for part in filter(None, (text or "").split(",")):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def process_cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def busy_cpu_seconds(cpus):
    """CPU time spent outside idle on the given CPUs, by anyone: at normal priority (with
    interrupts and time taken by the hypervisor), and by niced programs (such as builds, which
    give way to the service)."""
    normal = niced = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *values = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
                user, nice, system, _idle, _iowait, irq, softirq, steal = map(int, values[:8])
                normal += user + system + irq + softirq + steal
                niced += nice
    tick = os.sysconf("SC_CLK_TCK")
    return normal / tick, niced / tick


class Prober:
    """Sends /query one after another, at most one every `gap` seconds, from a process of its
    own so that the attacking clients do not delay it. Each answer is one sample; a probe that
    was not answered 200 counts as failed."""

    def __init__(self, query_id, gap):
        self.query_id, self.gap = query_id, gap
        self.stop_event = multiprocessing.Event()
        self.results = multiprocessing.Queue()
        self.process = multiprocessing.Process(target=self._run, daemon=True)
        self.times, self.failed = [], 0

    def _run(self):
        cpus = cpu_list(os.environ.get("ATTACK_PROBE_CPUS"))
        if cpus:
            os.sched_setaffinity(0, cpus)
        times, failed = [], 0
        log = open(os.environ["ATTACK_PROBE_LOG"], "a") if os.environ.get("ATTACK_PROBE_LOG") else None
        while not self.stop_event.is_set():
            began = time.monotonic()
            wall = time.time()
            t = one_query(self.query_id)
            if log:
                log.write(f"P {wall:.6f} {t if t is not None else -1:.6f}\n")
                log.flush()
            if t is None:
                failed += 1
            else:
                times.append(t)
            time.sleep(max(0.0, self.gap - (time.monotonic() - began)))
        self.results.put((times, failed))

    def start(self):
        self.process.start()

    def finish(self):
        self.stop_event.set()
        self.times, self.failed = self.results.get()
        self.process.join()


def probe_for(query_id, gap, seconds):
    prober = Prober(query_id, gap)
    prober.start()
    time.sleep(seconds)
    prober.finish()
    return prober


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


def latency_text(prober):
    v = sorted(prober.times)
    return (f"p50 {statistics.median(v) * 1000 if v else float('nan'):.2f} ms, "
            f"p90 {percentile(v, 0.9) * 1000:.2f} ms, max {v[-1] * 1000 if v else float('nan'):.1f} ms "
            f"({len(v)} answered, {prober.failed} not)")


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


def shaped_heads():
    """Request makers for 8 MiB heads of empty "a:" fields, the fields of each connection
    starting one byte later than those of the one before (eight offsets in turn), so that
    the lines fall against the service's reads in every way. Sent like a body, so the
    sending stops once the service has answered."""
    offsets = itertools.count()
    fields = b"a:\r\n" * (2 * MiB - 16) + b"Content-Length: 5\r\n\r\nid=77"

    def make():
        head = (b"POST /query?c=" + b"t" * (next(offsets) % 8) + b" HTTP/1.1\r\nHost: t\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n")
        return head, fields
    return make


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
    return answer, sent / MiB, time.monotonic() - start


async def endless_rounds(chunked, min_seconds):
    """endless() again and again until `min_seconds` have passed."""
    answers, sent, took, start = [], [], [], time.monotonic()
    while not answers or time.monotonic() - start < min_seconds:
        answer, mib, seconds = await asyncio.to_thread(endless, chunked)
        answers.append(answer)
        sent.append(mib)
        took.append(seconds)
    return (f"answers {tally(answers)}; {min(sent):.1f} to {max(sent):.1f} MiB sent before the "
            f"service stopped reading, in {min(took):.2f} to {max(took):.2f} s"), len(answers)


def merge_tallies(texts):
    counts = {}
    for text in texts:
        for item in filter(None, text.split(", ")):
            n, _, what = item.partition("x ")
            counts[what] = counts.get(what, 0) + int(n)
    return ", ".join(f"{v}x {k}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))


def in_rounds(make, min_seconds):
    """Runs the attack again and again until `min_seconds` have passed; what the clients saw
    in all rounds together, and the number of rounds."""
    async def run():
        seen, start = [], time.monotonic()
        while not seen or time.monotonic() - start < min_seconds:
            seen.append(await make())
        return merge_tallies(seen), len(seen)
    return run


async def once(make):
    return await make(), 1


# Short attacks run in rounds for at least this long; long ones once.
MIN_SECONDS = float(os.environ.get("ATTACK_MIN_SECONDS", "6"))
ATTACKS = {
    "urlencoded": ("48 concurrent 10 MiB URL-encoded bodies",
                   in_rounds(lambda: big_bodies(48, urlencoded_request), MIN_SECONDS)),
    "multipart": ("48 concurrent 42 MiB multipart bodies",
                  in_rounds(lambda: big_bodies(48, multipart_request), MIN_SECONDS)),
    "heads": ("32 concurrent 8 MiB heads of empty fields",
              in_rounds(lambda: big_bodies(32, shaped_heads()), MIN_SECONDS)),
    "slowloris": ("1000 slowloris, one header byte every 5 s", lambda: once(slowloris)),
    "idle": ("5000 idle connections held 20 s", lambda: once(idle)),
    "attempts": ("10,000 concurrent connection attempts", lambda: once(attempts)),
    "chunked": ("one endless chunked body", lambda: endless_rounds(True, MIN_SECONDS)),
    "gigabyte": ("one 1 GiB body", lambda: endless_rounds(False, MIN_SECONDS)),
}


def post_form(path, fields, timeout=120.0):
    """One URL-encoded POST on a fresh connection; the reply's status line and body."""
    body = urllib.parse.urlencode(fields).encode()
    head = (f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        s.sendall(head + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    status, _, rest = data.partition(b"\r\n")
    return status.decode(errors="replace"), rest.partition(b"\r\n\r\n")[2]


def copies(pid, query_id):
    """Peak memory of one request with one large field, in multiples of the field: what the
    body memory budget has to charge a request for its field (it charges 1 + the copies
    factor). Peak resident memory is reset (clear_refs) before each request; blocks this large
    are mapped on their own, so resident memory follows them."""
    mnemonic = os.environ.get("ATTACK_WRITER_MNEMONIC")
    contract_account = os.environ.get("ATTACK_CONTRACT_ACCOUNT")
    size = int(os.environ.get("ATTACK_COPIES_FIELD", str(8 * MiB)))
    cases = [("/query", lambda n: {"id": "q" * n})]
    if mnemonic and contract_account:
        cases += [("/create", lambda n: {"id": f"copies-{time.time_ns()}", "desc": "d" * n,
                                          "account": mnemonic, "contractAccount": contract_account})]
    rows = []
    for path, fields in cases:
        for _ in range(3):
            time.sleep(1)
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            before = status_of(pid)[0]
            status, reply = post_form(path, fields(size))
            with open(f"/proc/{pid}/status") as f:
                peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
            rows.append((path, (peak - before) / size, status, reply[:80]))
    print(f"peak memory of one request with a {size / MiB:.0f} MiB field, in multiples of the field:")
    for path, factor, status, reply in rows:
        print(f"   {path}: {factor:.1f}x ({status}: {reply.decode(errors='replace')!r})")


def main():
    pid, query_id = int(sys.argv[1]), sys.argv[2]
    names = sys.argv[3:] or list(ATTACKS)
    if names == ["copies"]:
        copies(pid, query_id)
        return
    gap = float(os.environ.get("ATTACK_PROBE_GAP", "0.05"))
    idle_seconds = float(os.environ.get("ATTACK_IDLE_SECONDS", "6"))
    service_cpus = cpu_list(os.environ.get("ATTACK_SERVICE_CPUS"))
    raise_nofile()
    summary = []
    print(f"/query probes: one every {gap * 1000:.0f} ms on a fresh connection, "
          f"{idle_seconds:.0f} s on the idle service right before each attack, then beside it; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    for name in names:
        title, run = ATTACKS[name]
        time.sleep(2)
        # The idle latency is taken again right before each attack, in the same way as beside
        # it: on a shared machine it moves from minute to minute.
        idle_probe = probe_for(query_id, gap, idle_seconds)
        rss0, threads0, fds0 = status_of(pid)
        cpu0, busy0 = process_cpu_seconds(pid), busy_cpu_seconds(service_cpus)
        sampler, prober = Sampler(pid), Prober(query_id, gap)
        sampler.start()
        prober.start()
        began = time.monotonic()
        seen, rounds = asyncio.run(run())
        took = time.monotonic() - began
        prober.finish()
        cpu = process_cpu_seconds(pid) - cpu0
        busy1 = busy_cpu_seconds(service_cpus)
        others, niced = busy1[0] - busy0[0] - cpu, busy1[1] - busy0[1]
        time.sleep(5)
        sampler.stop = True
        sampler.join()
        rss5, threads5, fds5 = status_of(pid)
        idle_v, during_v = sorted(idle_probe.times), sorted(prober.times)
        p50_ratio = statistics.median(during_v) / statistics.median(idle_v) if idle_v and during_v else float("nan")
        p90_ratio = percentile(during_v, 0.9) / percentile(idle_v, 0.9) if idle_v and during_v else float("nan")
        rounds_text = f", {rounds} rounds" if rounds > 1 else ""
        others_text = (f"; other programs on its CPUs: {max(others, 0.0):.2f} s, and "
                       f"{niced:.2f} s niced" if service_cpus else "")
        print(f"\n== {title} ({took:.1f} s{rounds_text})\n   clients saw: {seen}\n"
              f"   resident memory: start {rss0 / MiB:.1f} MiB, peak {sampler.peak / MiB:.1f} MiB, "
              f"5 s after {rss5 / MiB:.1f} MiB ({(rss5 - rss0) * 100 / rss0:+.1f}%)\n"
              f"   threads: start {threads0}, peak {sampler.threads}, 5 s after {threads5}; "
              f"descriptors: start {fds0}, peak {sampler.fds}, 5 s after {fds5}\n"
              f"   service CPU time during the attack {cpu:.2f} s{others_text}\n"
              f"   /query idle just before: {latency_text(idle_probe)}\n"
              f"   /query beside the attack: {latency_text(prober)}\n"
              f"   beside / idle: p50 {p50_ratio:.2f}x, p90 {p90_ratio:.2f}x; load average "
              f"{os.getloadavg()[0]:.1f}", flush=True)
        summary.append(f"   {title}: p50 {statistics.median(during_v) * 1000 if during_v else float('nan'):.2f} / "
                       f"{statistics.median(idle_v) * 1000 if idle_v else float('nan'):.2f} ms ({p50_ratio:.2f}x), "
                       f"p90 {percentile(during_v, 0.9) * 1000:.2f} / {percentile(idle_v, 0.9) * 1000:.2f} ms "
                       f"({p90_ratio:.2f}x)")
    print("\n/query beside each attack / idle just before it:\n" + "\n".join(summary))


if __name__ == "__main__":
    main()
