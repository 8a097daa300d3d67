#!/usr/bin/env python3
"""Write a large fixture for the project/session benchmarks.

Layout under OUT:
  home/.claude/projects/-bench-proj-NNNN/<uuid>.jsonl   1,000 projects x 50 sessions, lines shaped like
                                                        the CLI's (route, queue, user, attachment,
                                                        assistant, tool use/result, bookkeeping)
  home/.claude/projects/-bench-proj-0000/big-session.jsonl   one session of about 100 MB
  tree/                                                 100,000 files in 4 levels of folders

Usage: gen_fixture.py OUT [--projects N] [--sessions N] [--big-mb N] [--tree-files N]
"""
import argparse
import json
import os
import random
import uuid
from datetime import datetime, timedelta, timezone

WORDS = ("alpha beta gamma delta build test module parser session project folder file value "
         "token cache queue stream event window page command result error").split()


def ts(base, ms):
    t = base + timedelta(milliseconds=ms)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def text(rng, n_words):
    return " ".join(rng.choice(WORDS) for _ in range(n_words))


def session_lines(rng, sid, cwd, base, rounds, body_words):
    """Yield the lines of one session: a few bookkeeping lines, then `rounds` exchanges."""
    dumps = lambda o: json.dumps(o, separators=(",", ":"), ensure_ascii=False)
    yield dumps({"type": "api-request-route", "provider": "customEndpoint", "credential": "key", "sessionId": sid})
    ms = 0
    parent = None
    for r in range(rounds):
        prompt = text(rng, 12) + "\n"
        yield dumps({"type": "queue-operation", "operation": "enqueue", "timestamp": ts(base, ms),
                     "sessionId": sid, "content": prompt})
        u = str(uuid.UUID(int=rng.getrandbits(128)))
        yield dumps({"parentUuid": parent, "isSidechain": False, "type": "user",
                     "message": {"role": "user", "content": prompt}, "uuid": u, "timestamp": ts(base, ms + 20),
                     "userType": "external", "cwd": cwd, "sessionId": sid, "version": "2.1.351",
                     "gitBranch": "main"})
        yield dumps({"parentUuid": u, "isSidechain": False, "type": "attachment",
                     "attachment": {"type": "environment", "snapshot": {"workingDirectory": cwd}},
                     "uuid": str(uuid.UUID(int=rng.getrandbits(128))), "timestamp": ts(base, ms + 21),
                     "rendered": [{"content": "<system-reminder>\n" + text(rng, body_words // 2) + "\n</system-reminder>"}],
                     "cwd": cwd, "sessionId": sid})
        a = str(uuid.UUID(int=rng.getrandbits(128)))
        tool_id = "toolu_" + uuid.UUID(int=rng.getrandbits(128)).hex[:24]
        yield dumps({"parentUuid": u, "isSidechain": False, "type": "assistant",
                     "message": {"id": "msg_" + a[:8], "type": "message", "role": "assistant",
                                 "model": "claude-sonnet-5-5",
                                 "content": [{"type": "text", "text": text(rng, body_words)},
                                             {"type": "tool_use", "id": tool_id, "name": "Bash",
                                              "input": {"command": "echo " + text(rng, 3)}}],
                                 "stop_reason": None,
                                 "usage": {"input_tokens": rng.randint(10, 5000), "output_tokens": rng.randint(10, 900),
                                           "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}},
                     "requestId": "req_" + a[:12], "uuid": a, "timestamp": ts(base, ms + 60), "cwd": cwd,
                     "sessionId": sid})
        t = str(uuid.UUID(int=rng.getrandbits(128)))
        yield dumps({"parentUuid": a, "isSidechain": False, "type": "user",
                     "message": {"role": "user", "content": [{"tool_use_id": tool_id, "type": "tool_result",
                                                              "content": text(rng, body_words // 2), "is_error": False}]},
                     "toolUseResult": {"stdout": text(rng, 20), "stderr": "", "interrupted": False},
                     "uuid": t, "timestamp": ts(base, ms + 90), "cwd": cwd, "sessionId": sid})
        yield dumps({"type": "last-prompt", "lastPrompt": prompt, "sessionId": sid})
        parent = t
        ms += 5000


def write_session(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        for line in lines:
            f.write(line)
            f.write("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--projects", type=int, default=1000)
    ap.add_argument("--sessions", type=int, default=50)
    ap.add_argument("--big-mb", type=int, default=100)
    ap.add_argument("--tree-files", type=int, default=100_000)
    args = ap.parse_args()
    rng = random.Random(7)
    base = datetime(2026, 1, 1, tzinfo=timezone.utc)

    projects = os.path.join(args.out, "home", ".claude", "projects")
    for p in range(args.projects):
        cwd = f"/bench/proj-{p:04d}"
        folder = os.path.join(projects, f"-bench-proj-{p:04d}")
        os.makedirs(folder, exist_ok=True)
        for s in range(args.sessions):
            sid = str(uuid.UUID(int=rng.getrandbits(128)))
            start = base + timedelta(hours=p, minutes=s)
            write_session(os.path.join(folder, sid + ".jsonl"),
                          session_lines(rng, sid, cwd, start, rounds=3, body_words=40))

    # One long session in the first project, written round by round until it reaches the size.
    big = os.path.join(projects, "-bench-proj-0000", "big-session.jsonl")
    target = args.big_mb * 1024 * 1024
    with open(big, "w", encoding="utf-8") as f:
        r = 0
        while f.tell() < target:
            for line in session_lines(rng, "big-session", "/bench/proj-0000", base + timedelta(minutes=r), 1, 300):
                f.write(line)
                f.write("\n")
            r += 1

    # The search tree: 10 x 10 x 10 folders of files, a few of them named like the query.
    tree = os.path.join(args.out, "tree")
    per_leaf = max(1, args.tree_files // 1000)
    n = 0
    for a in range(10):
        for b in range(10):
            for c in range(10):
                leaf = os.path.join(tree, f"pkg{a}", f"mod{b}", f"part{c}")
                os.makedirs(leaf, exist_ok=True)
                for i in range(per_leaf):
                    name = f"needle_{n}.rs" if n % 9973 == 0 else f"file_{n}.txt"
                    with open(os.path.join(leaf, name), "w") as f:
                        f.write("x")
                    n += 1
    print(f"fixture written to {args.out}: {args.projects} projects x {args.sessions} sessions, "
          f"{os.path.getsize(big) / 1e6:.1f} MB session, {n} tree files")


if __name__ == "__main__":
    main()
