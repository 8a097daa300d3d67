#!/usr/bin/env python3
"""Time the project, session, history and search commands through the bridge of a headless varnel.

Usage: run_bench.py FIXTURE [--binary build/varnel] [--repeat 3]
FIXTURE is a folder written by gen_fixture.py (it is generated there first when missing).
Prints one line per measurement: the best of --repeat runs, end to end (HTTP call, command, JSON).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def start(binary, fixture, log_path=None):
    env = dict(os.environ)
    env.update(HOME=os.path.join(fixture, "home"), XDG_DATA_HOME=os.path.join(fixture, "data"),
               VARNEL_HEADLESS="1", VARNEL_LOG="varnel::commands::claude::session_history=info")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    err = open(log_path, "w") if log_path else subprocess.DEVNULL
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=err, text=True)
    line = proc.stdout.readline()
    m = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=(\w+)", line)
    if not m:
        proc.kill()
        sys.exit(f"unexpected start line: {line!r}")
    return proc, int(m.group(1)), m.group(2)


def call(port, token, command, args):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/ipc/{command}", data=json.dumps(args).encode(),
                                 headers={"Content-Type": "application/json", "X-Varnel-Token": token},
                                 method="POST")
    t0 = time.perf_counter()
    with urllib.request.urlopen(req, timeout=600) as r:
        body = r.read()
    return time.perf_counter() - t0, json.loads(body), len(body)


def command_seconds(log_path):
    """The shortest span between a history load's first and last log record (the command alone,
    without the bridge's JSON writing and the transfer)."""
    stamp = re.compile(r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:)(\d\d(?:\.\d+)?)Z")
    spans, begin = [], None
    with open(log_path) as f:
        for line in f:
            m = stamp.match(line)
            if not m:
                continue
            t = int(m.group(1)[11:13]) * 3600 + int(m.group(1)[14:16]) * 60 + float(m.group(2))
            if "Loading session history" in line:
                begin = t
            elif "Loaded " in line and begin is not None:
                spans.append(t - begin)
                begin = None
    return min(spans) if spans else None


def best(port, token, command, args, repeat):
    runs = [call(port, token, command, args) for _ in range(repeat)]
    return min(r[0] for r in runs), runs[-1][1], runs[-1][2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fixture")
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "varnel"))
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if not os.path.isdir(os.path.join(args.fixture, "home")):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_fixture.py"), args.fixture], check=True)

    log_path = os.path.join(args.fixture, "varnel-bench.log")
    proc, port, token = start(args.binary, args.fixture, log_path)
    try:
        secs, projects, size = best(port, token, "list_projects", {}, args.repeat)
        n_sessions = sum(len(p["sessions"]) for p in projects)
        print(f"list_projects: {secs * 1000:.0f} ms ({len(projects)} projects, {n_sessions} sessions, "
              f"{size / 1e6:.1f} MB answer)")

        secs, sessions, size = best(port, token, "get_project_sessions", {"projectId": "-bench-proj-0000"},
                                    args.repeat)
        print(f"get_project_sessions (largest project): {secs * 1000:.0f} ms ({len(sessions)} sessions)")

        # One project of 50 sessions among 1,000, beside `cat` of its files in the same run.
        secs, sessions, size = best(port, token, "get_project_sessions", {"projectId": "-bench-proj-0500"},
                                    args.repeat)
        folder = os.path.join(args.fixture, "home", ".claude", "projects", "-bench-proj-0500")
        files = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".jsonl"))
        cats = []
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            subprocess.run(["cat", *files], stdout=subprocess.DEVNULL, check=True)
            cats.append(time.perf_counter() - t0)
        print(f"get_project_sessions (one project among {len(projects)}): {secs * 1000:.1f} ms "
              f"({len(sessions)} sessions); reference, cat of its {len(files)} files: {min(cats) * 1000:.1f} ms")

        big = os.path.join(args.fixture, "home", ".claude", "projects", "-bench-proj-0000", "big-session.jsonl")
        mb = os.path.getsize(big) / 1e6
        secs, history, size = best(port, token, "load_session_history",
                                   {"sessionId": "big-session", "projectId": "-bench-proj-0000"}, args.repeat)
        print(f"load_session_history: {secs * 1000:.0f} ms for {mb:.1f} MB, {len(history)} lines "
              f"({mb / secs:.0f} MB/s end to end, {size / 1e6:.1f} MB answer)")
        inner = command_seconds(log_path)
        if inner:
            print(f"load_session_history, command alone: {inner * 1000:.0f} ms ({mb / inner:.0f} MB/s)")

        tree = os.path.join(args.fixture, "tree")
        secs, found, _ = best(port, token, "search_files", {"basePath": tree, "query": "needle"}, args.repeat)
        print(f"search_files (100,000-file tree, {len(found)} matches): {secs * 1000:.0f} ms")
    finally:
        proc.terminate()
        proc.wait(timeout=30)


if __name__ == "__main__":
    main()
