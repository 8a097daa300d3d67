#!/usr/bin/env python3
"""load_session_history of the big session through the bridge, beside references from the same
run: `cat` of the file and a per-line JSON parse in Python; the peak of resident memory during a
call above the program's idle memory; resident memory after 1 and 10 calls.

Usage: bench_history.py FIXTURE [--binary build/varnel] [--repeat 5] [--big-mb 100] [--no-parse]
FIXTURE is a folder written by gen_fixture.py (a small one is generated there first when missing:
one project with a big session of --big-mb MiB; use another folder for another size).
The answer is read in blocks and not kept nor parsed by this client, so the figures are the
program's. The peak is the kernel's high-water mark of the program's resident memory (VmHWM),
reset before each call.
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run_bench import command_seconds, start  # noqa: E402


def status_mib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return -1


def rss_mib(pid):
    return status_mib(pid, "VmRSS")


def reset_peak(pid):
    # Writing 5 to clear_refs sets the high-water mark back to the current resident memory.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fixture")
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "varnel"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--big-mb", type=int, default=100)
    ap.add_argument("--no-parse", action="store_true", help="leave out the Python json.loads reference")
    args = ap.parse_args()
    if not os.path.isdir(os.path.join(args.fixture, "home")):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_fixture.py"), args.fixture, "--projects", "1",
                        "--sessions", "2", "--tree-files", "10", "--big-mb", str(args.big_mb)], check=True)
    big = os.path.join(args.fixture, "home", ".claude", "projects", "-bench-proj-0000", "big-session.jsonl")
    mb = os.path.getsize(big) / 1e6

    log_path = os.path.join(args.fixture, "varnel-history-bench.log")
    proc, port, token = start(args.binary, args.fixture, log_path)
    body = json.dumps({"sessionId": "big-session", "projectId": "-bench-proj-0000"})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    block = bytearray(1 << 20)
    peaks = []

    def call():
        reset_peak(proc.pid)
        t0 = time.perf_counter()
        conn.request("POST", "/ipc/load_session_history", body,
                     {"Content-Type": "application/json", "X-Varnel-Token": token})
        r = conn.getresponse()
        if r.status != 200:
            sys.exit(f"answer {r.status}: {r.read()[:200]!r}")
        size = 0
        view = memoryview(block)
        while True:
            n = r.readinto(view)
            if not n:
                break
            size += n
        secs = time.perf_counter() - t0
        peaks.append(status_mib(proc.pid, "VmHWM"))
        return secs, size

    def cat():
        t0 = time.perf_counter()
        subprocess.run(["cat", big], stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - t0

    def per_line_parse():
        t0 = time.perf_counter()
        n = 0
        with open(big, "rb") as f:
            for line in f:
                try:
                    json.loads(line)
                    n += 1
                except ValueError:
                    pass
        return time.perf_counter() - t0

    try:
        time.sleep(0.5)
        idle = rss_mib(proc.pid)
        ours, cats, parses = [], [], []
        size = 0
        calls = 0
        # Alternate, so that every figure sees the same load on a shared machine.
        for i in range(args.repeat):
            s, size = call()
            calls += 1
            ours.append(s)
            if i == 0:
                time.sleep(0.5)  # memory at rest: the program hands memory back once the answer is sent
                after_one = rss_mib(proc.pid)
            cats.append(cat())
            if i < 2 and not args.no_parse:
                parses.append(per_line_parse())
        while calls < 10:
            call()
            calls += 1
        time.sleep(0.5)
        after_ten = rss_mib(proc.pid)
        med = statistics.median(ours)
        print(f"load_session_history, {mb:.1f} MB session, {size / 1e6:.1f} MB answer, end to end:"
              f"  median {mb / med:6.0f} MB/s  best {mb / min(ours):6.0f} MB/s  ({args.repeat} calls; goal >= 300 MB/s)")
        print(f"  reference: cat of the file              median {mb / statistics.median(cats):6.0f} MB/s")
        if parses:
            print(f"  reference: Python json.loads per line   median {mb / statistics.median(parses):6.0f} MB/s")
        inner = command_seconds(log_path)
        if inner:
            print(f"  the command until its answer's head (log records), best   {mb / inner:6.0f} MB/s")
        print(f"peak resident memory during a call, above idle: {min(peaks) - idle:.0f}-{max(peaks) - idle:.0f} MiB"
              f" ({len(peaks)} calls)")
        print(f"resident memory: idle {idle:.1f} MiB, after 1 call {after_one:.1f} MiB, after 10 calls {after_ten:.1f} MiB")
    finally:
        conn.close()
        proc.terminate()
        proc.wait(timeout=30)


if __name__ == "__main__":
    main()
