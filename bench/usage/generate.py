#!/usr/bin/env python3
"""Write a large, realistic set of Claude session files for the usage benchmark.

    generate.py OUT_HOME [--size-mb 1024] [--files N] [--entries N] [--seed 1]

--files sets about how many session files to write, --entries about how many usage entries they
count once duplicates are removed; by default both are in the proportions of a heavy user's folder
(4,500 files and 189,634 entries in 1 GiB). The text blobs are scaled so that the bytes, files and
entries all come out near their targets.

Creates OUT_HOME/.claude/projects/<project>/<session>.jsonl with many projects and sessions:
user prompts, environment attachments, assistant lines with usage (several lines per response
sharing the message id and request id, as the CLI writes them), tool results with file contents,
request blobs and bookkeeping lines; some sessions are resumed copies that repeat an earlier
session's lines, and some have subagent files in <session>/subagents/. Files are written in
parallel, one worker process per core.
"""

import argparse
import json
import os
import random
import uuid
from multiprocessing import Pool

MODELS = [
    ("claude-sonnet-4-5-20250929", 50),
    ("claude-opus-4-1-20250805", 12),
    ("claude-opus-4-5-20251101", 10),
    ("claude-haiku-4-5-20251001", 20),
    ("claude-sonnet-4-20250514", 6),
    ("<synthetic>", 2),
]
WORDS = ("the of and to in is that for it as with was on be at by this had not are but from or have an "
         "function return value error file line test build cache token request session project module "
         "struct const auto static void int string vector map parse read write scan thread lock").split()


def text_blob(rng, n):
    out, size = [], 0
    while size < n:
        w = rng.choice(WORDS)
        out.append(w)
        size += len(w) + 1
        if rng.random() < 0.08:
            out.append("\n")
    return " ".join(out)[:n]


def code_blob(rng, n):
    lines, size = [], 0
    while size < n:
        indent = "    " * rng.randint(0, 3)
        line = f'{indent}{rng.choice(WORDS)}_{rng.randint(0, 999)} = "{rng.choice(WORDS)}"; // {rng.choice(WORDS)}'
        lines.append(line)
        size += len(line) + 1
    return "\n".join(lines)[:n]


def pick_model(rng):
    total = sum(w for _, w in MODELS)
    x = rng.uniform(0, total)
    for m, w in MODELS:
        x -= w
        if x <= 0:
            return m
    return MODELS[0][0]


class Clock:
    def __init__(self, rng, start):
        self.rng = rng
        self.t = start  # milliseconds since the epoch

    def tick(self, lo=200, hi=20000):
        self.t += self.rng.randint(lo, hi)
        return self.stamp()

    def stamp(self):
        s, ms = divmod(self.t, 1000)
        import time
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + f".{ms:03d}Z"


def common(session, cwd, ts, parent, sidechain=False):
    return {
        "parentUuid": parent,
        "isSidechain": sidechain,
        "userType": "external",
        "entrypoint": "cli",
        "cwd": cwd,
        "sessionId": session,
        "version": "2.0.31",
        "gitBranch": "main",
        "uuid": str(uuid.UUID(int=random.getrandbits(128))),
        "timestamp": ts,
    }


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def session_lines(rng, session, cwd, clock, target_bytes, sidechain=False, scale=1.0):
    """Lines of one session until about target_bytes, and how many responses they hold. `scale`
    sizes the text blobs (prompts, replies, code, tool results, request blobs)."""
    def n(lo, hi):
        return max(1, int(rng.randint(lo, hi) * scale))

    lines, size, parent, responses = [], 0, None, 0
    lines.append(dumps({"type": "queue-operation", "operation": "enqueue", "timestamp": clock.tick(), "sessionId": session}))
    while size < target_bytes:
        # A prompt with its environment attachment.
        user = common(session, cwd, clock.tick(), parent, sidechain)
        user.update({"type": "user", "message": {"role": "user", "content": text_blob(rng, n(20, 600))},
                     "permissionMode": "default", "promptId": str(uuid.UUID(int=rng.getrandbits(128)))})
        parent = user["uuid"]
        lines.append(dumps(user))
        if rng.random() < 0.3:
            att = common(session, cwd, clock.stamp(), parent, sidechain)
            att.update({"type": "attachment", "attachment": {"type": "environment", "snapshot": {
                "workingDirectory": cwd, "isGitRepo": True, "platform": "linux", "shell": "bash"}},
                "rendered": [{"content": "<system-reminder>\n# Environment\n" + text_blob(rng, n(500, 3000))}]})
            lines.append(dumps(att))
        if rng.random() < 0.15:
            lines.append(dumps({"type": "api-request-blob", "sessionId": session, "hash": "%064x" % rng.getrandbits(256),
                                "message": {"role": "user", "content": [{"type": "text", "text": text_blob(rng, n(2000, 30000))}]}}))
        # A few model turns: each response is written as one line per content block, all with the
        # same message id, request id and usage.
        for _turn in range(rng.randint(1, 6)):
            model = pick_model(rng)
            msg_id = "msg_%024x" % rng.getrandbits(96)
            req_id = "req_%024x" % rng.getrandbits(96)
            usage = {"input_tokens": rng.randint(1, 40), "cache_creation_input_tokens": rng.randint(0, 30000),
                     "cache_read_input_tokens": rng.randint(0, 150000), "output_tokens": rng.randint(1, 4000),
                     "server_tool_use": {"web_search_requests": 0, "web_fetch_requests": 0},
                     "service_tier": "standard",
                     "cache_creation": {"ephemeral_1h_input_tokens": 0, "ephemeral_5m_input_tokens": 0}}
            blocks = [{"type": "text", "text": text_blob(rng, n(50, 2500))}]
            if rng.random() < 0.6:
                blocks.append({"type": "tool_use", "id": "toolu_%024x" % rng.getrandbits(96), "name": rng.choice(["Read", "Edit", "Bash", "Grep"]),
                               "input": {"file_path": cwd + "/src/" + rng.choice(WORDS) + ".cpp", "old_string": code_blob(rng, n(0, 1500)),
                                         "new_string": code_blob(rng, n(0, 1500))}})
            ts = clock.tick(500, 30000)
            responses += 1
            for bi, block in enumerate(blocks):
                a = common(session, cwd, ts, parent, sidechain)
                a.update({"type": "assistant", "requestId": req_id, "message": {
                    "id": msg_id, "type": "message", "role": "assistant", "model": model, "content": [block],
                    "stop_reason": None if bi + 1 < len(blocks) else "tool_use", "stop_sequence": None, "usage": usage}})
                parent = a["uuid"]
                lines.append(dumps(a))
            if blocks[-1]["type"] == "tool_use":
                r = common(session, cwd, clock.tick(), parent, sidechain)
                r.update({"type": "user", "message": {"role": "user", "content": [{"tool_use_id": blocks[-1]["id"], "type": "tool_result",
                          "content": code_blob(rng, n(200, 12000))}]},
                          "toolUseResult": {"stdout": text_blob(rng, n(0, 2000)), "stderr": "", "interrupted": False}})
                parent = r["uuid"]
                lines.append(dumps(r))
        size = sum(len(l) + 1 for l in lines)
    lines.append(dumps({"type": "summary", "summary": text_blob(rng, 60), "leafUuid": parent}))
    return lines, responses


def write(path, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
        f.write("\n")


def build_session(out_home, index, seed, per_session, scale):
    """The files of one session, as (path, lines), and the usage entries they count."""
    rng = random.Random(seed * 1000003 + index)
    random.seed(seed * 7919 + index)
    project = index % 48
    cwd = f"/home/dev/code/project-{project:02d}"
    folder = cwd.replace("/", "-")
    base = os.path.join(out_home, ".claude", "projects", folder)
    session = str(uuid.UUID(int=rng.getrandbits(128)))
    # Sessions spread over the year; each runs for a few hours.
    clock = Clock(rng, 1735689600000 + rng.randint(0, 330) * 86400000 + rng.randint(0, 86399) * 1000)
    lines, entries = session_lines(rng, session, cwd, clock, int(per_session * rng.uniform(0.3, 1.7)), scale=scale)
    out = [(os.path.join(base, session + ".jsonl"), lines)]
    if rng.random() < 0.2:
        # Resumed: a new session file that starts with the earlier session's lines (counted once).
        resumed = str(uuid.UUID(int=rng.getrandbits(128)))
        more, k = session_lines(rng, resumed, cwd, clock, int(per_session * 0.3), scale=scale)
        copy = lines[: max(1, len(lines) * rng.randint(50, 100) // 100)] + more
        out.append((os.path.join(base, resumed + ".jsonl"), copy))
        entries += k
    if rng.random() < 0.25:
        sub, k = session_lines(rng, session, cwd, clock, int(per_session * 0.2), sidechain=True, scale=scale)
        out.append((os.path.join(base, session, "subagents", f"agent-{rng.getrandbits(32):08x}.jsonl"), sub))
        entries += k
    return out, entries


def make_session(job):
    out = build_session(*job)[0]
    written = 0
    for path, lines in out:
        write(path, lines)
        written += sum(len(l) + 1 for l in lines)
    return written, len(out)


# Files, bytes and entries per session at the default shapes (measured over many sessions).
FILES_PER_SESSION = 1.45


def sample(per_session, scale, seed, count=48):
    """Bytes and entries per session at these settings, from `count` sessions made in memory."""
    total = entries = 0
    for i in range(count):
        out, k = build_session("/", 10**6 + i, seed, per_session, scale)
        total += sum(len(l) + 1 for _, lines in out for l in lines)
        entries += k
    return total / count, entries / count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_home")
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--files", type=int, default=0, help="about how many session files")
    ap.add_argument("--entries", type=int, default=0, help="about how many usage entries")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    size = args.size_mb * 1024 * 1024
    files = args.files or max(1, round(args.size_mb * 4500 / 1024))
    entries = args.entries or max(1, round(args.size_mb * 189634 / 1024))
    sessions = max(1, round(files / FILES_PER_SESSION))
    # The session target that makes `size` bytes over `sessions` sessions (resumed copies and
    # subagent files add to each session's own target).
    guess = size / sessions
    with Pool(min(2, os.cpu_count() or 1)) as pool:
        per_session = guess / pool.apply(sample, (guess, 1.0, args.seed))[0] * guess
        # Bytes per response are about a + b * scale: measured at two scales, solved for the
        # scale that gives `entries` entries in `size` bytes.
        (b1, e1), (b2, e2) = pool.starmap(sample, [(per_session, 1.0, args.seed), (per_session, 0.2, args.seed)])
        r1, r2 = b1 / e1, b2 / e2
        want = size / entries
        slope = (r1 - r2) / 0.8
        scale = min(4.0, max(0.02, 1.0 + (want - r1) / slope)) if slope > 0 else 1.0
        b, _ = sample(per_session, scale, args.seed)
        per_session *= (size / sessions) / b
    jobs = [(args.out_home, i, args.seed, per_session, scale) for i in range(sessions)]
    with Pool(os.cpu_count()) as pool:
        results = list(pool.imap_unordered(make_session, jobs, chunksize=4))
    total = sum(r[0] for r in results)
    nfiles = sum(r[1] for r in results)
    print(f"wrote {total / 1e6:.0f} MB in {nfiles} files ({sessions} sessions, text scale {scale:.2f}) "
          f"under {args.out_home}/.claude/projects")


if __name__ == "__main__":
    main()
