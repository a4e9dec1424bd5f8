#!/usr/bin/env python3
"""Traffic for scripts/crash-chain.sh, through the service on 127.0.0.1:8000.

  traffic.py create CONNECTIONS ANSWERS PREFIX
      POST /create with new ids "<PREFIX>-<connection>-<n>" and the description "crash <id>"
      from CONNECTIONS keep-alive connections until SIGTERM; every create answered with a TxID
      is appended to ANSWERS as "<id><TAB><txid>". The account is the mnemonic in CRASH_ACCOUNT,
      the contract account CRASH_CONTRACT_ACCOUNT (never printed).
  traffic.py query CONNECTIONS ANSWERS
      POST /query for every id of ANSWERS; each must answer the record with that id and its
      description. Exits 1 when one does not.
"""
import http.client
import json
import os
import signal
import sys
import threading
import urllib.parse

stop = threading.Event()


def post(conn, route, fields):
    body = urllib.parse.urlencode(fields)
    conn.request("POST", route, body, {"Content-Type": "application/x-www-form-urlencoded"})
    r = conn.getresponse()
    data = r.read()
    return json.loads(data)["resp"]


def create(connections, answers_path, prefix):
    account = os.environ["CRASH_ACCOUNT"]
    contract = os.environ["CRASH_CONTRACT_ACCOUNT"]
    lock = threading.Lock()
    counts = {"sent": 0, "answered": 0, "failed": 0}
    out = open(answers_path, "a", encoding="utf-8")

    def worker(c):
        conn = None
        n = 0
        while not stop.is_set():
            n += 1
            rid = f"{prefix}-{c}-{n}"
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", 8000, timeout=30)
                resp = post(conn, "/create", {"id": rid, "desc": "crash " + rid, "account": account,
                                              "contractAccount": contract})
            except (OSError, http.client.HTTPException, ValueError, KeyError):
                conn = None
                with lock:
                    counts["failed"] += 1
                stop.wait(0.05)
                continue
            txid = resp.rsplit(" TxID:", 1)[1] if resp.startswith("data:") and " TxID:" in resp else None
            with lock:
                counts["sent"] += 1
                if txid:
                    counts["answered"] += 1
                    out.write(f"{rid}\t{txid}\n")
                    out.flush()

    threads = [threading.Thread(target=worker, args=(c,)) for c in range(connections)]
    for t in threads:
        t.start()
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    stop.set()
    for t in threads:
        t.join()
    out.close()
    print(f"traffic: {counts['sent']} creates answered, {counts['answered']} with a TxID, "
          f"{counts['failed']} connection failures", file=sys.stderr)


def query(connections, answers_path):
    with open(answers_path, encoding="utf-8") as f:
        ids = [line.split("\t", 1)[0] for line in f if line.strip()]
    faults = []
    lock = threading.Lock()
    next_index = [0]

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", 8000, timeout=30)
        while True:
            with lock:
                if next_index[0] >= len(ids):
                    return
                rid = ids[next_index[0]]
                next_index[0] += 1
            resp = post(conn, "/query", {"id": rid})
            want = "data:" + json.dumps({"id": rid, "desc": "crash " + rid}, separators=(",", ":"))[:-1]
            if not resp.startswith(want):
                with lock:
                    faults.append(f"{rid}: {resp[:200]}")

    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for f in faults[:20]:
        print("query fault: " + f, file=sys.stderr)
    print(f"traffic: {len(ids)} answered creates queried, {len(faults)} faults", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    if sys.argv[1] == "create":
        create(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        sys.exit(query(int(sys.argv[2]), sys.argv[3]))
