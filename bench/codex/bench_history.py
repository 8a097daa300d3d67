#!/usr/bin/env python3
"""load_codex_session_history of a ~105 MB rollout through the bridge, beside references from the
same run: Claude's load_session_history of a session of about the same size, `cat` of the rollout
and a per-line JSON parse in Python; the peak resident memory during the call (above the process's
memory before it, as a multiple of the file) and resident memory after 1 and 10 calls.

Usage: bench_history.py FIXTURE [--binary build/varnel] [--repeat 5] [--mb 105]
FIXTURE is a folder; the rollout (and the Claude session, by bench/projects/gen_fixture.py) are
generated there first when missing. The answers are read whole but not parsed by this client.
"""
import argparse
import http.client
import json
import os
import random
import statistics
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "projects"))
from run_bench import start  # noqa: E402

THREAD = "01a28562-171b-7341-8000-00000000b1e5"


def rollout_lines(target_bytes, seed=7):
    """Lines shaped like today's CLI's rollouts: session_meta with long instructions, then turns
    of task_started, turn_context, the user message, reasoning (with encrypted content), tool
    calls with their outputs, agent messages and token counts."""
    rnd = random.Random(seed)
    words = ("the of and to in is that for it with as was on be by this are code file function test "
             "error value return line path build run change output result").split()

    def text(n):
        return " ".join(rnd.choice(words) for _ in range(n))

    t = [1766000000.0]

    def ts():
        t[0] += rnd.random() * 3
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t[0])) + ".%03dZ" % rnd.randrange(1000)

    ordinal = [0]

    def line(kind, payload):
        ordinal[0] += 1
        return json.dumps({"timestamp": ts(), "ordinal": ordinal[0], "type": kind, "payload": payload},
                          ensure_ascii=False, separators=(",", ":"))

    cwd = "/home/user/work/app"
    yield line("session_meta", {"session_id": THREAD, "id": THREAD, "timestamp": ts(), "cwd": cwd,
                                "originator": "codex_exec", "cli_version": "0.177.3", "source": "exec",
                                "model_provider": "openai", "base_instructions": {"text": text(4000)},
                                "git": {"branch": "main", "commit_hash": uuid.uuid4().hex}})
    size = 0
    while size < target_bytes:
        turn = str(uuid.uuid4())
        batch = [
            line("event_msg", {"type": "task_started", "turn_id": turn, "model_context_window": 258400}),
            line("turn_context", {"turn_id": turn, "cwd": cwd, "approval_policy": "never",
                                  "sandbox_policy": {"type": "workspace-write", "writable_roots": [cwd]},
                                  "model": "gpt-5", "summary": "auto"}),
            line("response_item", {"type": "message", "role": "user",
                                   "content": [{"type": "input_text", "text": text(rnd.randrange(5, 80))}]}),
        ]
        for _ in range(rnd.randrange(1, 6)):
            call = "call_" + uuid.uuid4().hex[:24]
            batch.append(line("response_item", {"type": "reasoning", "summary": [{"type": "summary_text", "text": text(30)}],
                                                "encrypted_content": uuid.uuid4().hex * rnd.randrange(20, 80)}))
            batch.append(line("response_item", {"type": "function_call", "name": "exec_command", "call_id": call,
                                                "arguments": json.dumps({"cmd": "rg -n " + rnd.choice(words)})}))
            out = "\n".join(f"src/{rnd.choice(words)}.ts:{rnd.randrange(999)}: {text(12)}" for _ in range(rnd.randrange(2, 120)))
            batch.append(line("response_item", {"type": "function_call_output", "call_id": call,
                                                "output": "Process exited with code 0\nOutput:\n" + out}))
            batch.append(line("event_msg", {"type": "token_count", "info": {"total_token_usage": {
                "input_tokens": rnd.randrange(10**6), "cached_input_tokens": rnd.randrange(10**6), "output_tokens": rnd.randrange(10**5),
                "reasoning_output_tokens": rnd.randrange(10**4), "total_tokens": rnd.randrange(10**6)}}, "rate_limits": None}))
        answer = text(rnd.randrange(20, 400)) + " “quoted” — ü\t\"done\""
        batch.append(line("response_item", {"type": "message", "role": "assistant",
                                            "content": [{"type": "output_text", "text": answer, "annotations": []}]}))
        batch.append(line("event_msg", {"type": "task_complete", "turn_id": turn, "last_agent_message": answer}))
        for b in batch:
            size += len(b.encode()) + 1
            yield b


def ensure_fixture(fixture, mb):
    day = os.path.join(fixture, "home", ".codex", "sessions", "2026", "12", "17")
    path = os.path.join(day, f"rollout-2026-12-17T10-00-00-{THREAD}.jsonl")
    if not os.path.exists(path):
        os.makedirs(day, exist_ok=True)
        with open(path + ".tmp", "w") as f:
            for l in rollout_lines(mb * 1_000_000):
                f.write(l + "\n")
        os.replace(path + ".tmp", path)
    claude = os.path.join(fixture, "home", ".claude", "projects", "-bench-proj-0000", "big-session.jsonl")
    if not os.path.exists(claude):
        subprocess.run([sys.executable, os.path.join(HERE, "..", "projects", "gen_fixture.py"), fixture, "--projects", "1",
                        "--sessions", "2", "--tree-files", "10"], check=True, stdout=subprocess.DEVNULL)
    return path, claude


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fixture")
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "varnel"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--mb", type=int, default=105)
    args = ap.parse_args()
    rollout, claude = ensure_fixture(args.fixture, args.mb)
    mb = os.path.getsize(rollout) / 1e6
    claude_mb = os.path.getsize(claude) / 1e6

    proc, port, token = start(args.binary, args.fixture, os.path.join(args.fixture, "varnel-codex-bench.log"))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def call(command, body):
        t0 = time.perf_counter()
        conn.request("POST", f"/ipc/{command}", json.dumps(body), {"Content-Type": "application/json", "X-Varnel-Token": token})
        r = conn.getresponse()
        data = r.read()
        secs = time.perf_counter() - t0
        if r.status != 200:
            sys.exit(f"{command}: answer {r.status}: {data[:200]!r}")
        return secs, len(data)

    def codex():
        # The peak is measured from the memory just before the call: the high-water mark is reset.
        with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
            f.write("5")
        before = status_kib(proc.pid, "VmRSS")
        secs, size = call("load_codex_session_history", {"sessionId": THREAD})
        return secs, size, (status_kib(proc.pid, "VmHWM") - before) / 1024

    def claude_history():
        return call("load_session_history", {"sessionId": "big-session", "projectId": "-bench-proj-0000"})[0]

    def cat():
        t0 = time.perf_counter()
        subprocess.run(["cat", rollout], stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - t0

    def per_line_parse():
        t0 = time.perf_counter()
        with open(rollout, "rb") as f:
            for line in f:
                try:
                    json.loads(line)
                except ValueError:
                    pass
        return time.perf_counter() - t0

    try:
        idle = status_kib(proc.pid, "VmRSS") / 1024
        ours, peaks, claudes, cats, parses = [], [], [], [], []
        size, calls = 0, 0
        # Alternate, so that every figure sees the same load on a shared machine.
        for i in range(args.repeat):
            s, size, peak = codex()
            calls += 1
            ours.append(s)
            peaks.append(peak)
            if i == 0:
                time.sleep(0.5)  # memory at rest: handed back once the answer is sent
                after_one = status_kib(proc.pid, "VmRSS") / 1024
            claudes.append(claude_history())
            cats.append(cat())
            if i < 2:
                parses.append(per_line_parse())
        while calls < 10:
            codex()
            calls += 1
        time.sleep(0.5)
        after_ten = status_kib(proc.pid, "VmRSS") / 1024
        file_mib = os.path.getsize(rollout) / 2**20
        print(f"load_codex_session_history, {mb:.1f} MB rollout, {size / 1e6:.1f} MB answer, end to end:"
              f"  median {mb / statistics.median(ours):6.0f} MB/s  range {mb / max(ours):.0f}-{mb / min(ours):.0f} MB/s"
              f"  ({args.repeat} calls; goal >= 300 MB/s)")
        print(f"  peak above the memory before the call: median {statistics.median(peaks):.0f} MiB"
              f" ({statistics.median(peaks) / file_mib:.2f}x the file; goal <= 2x)")
        print(f"  reference: Claude load_session_history, {claude_mb:.1f} MB session  median "
              f"{claude_mb / statistics.median(claudes):6.0f} MB/s")
        print(f"  reference: cat of the rollout           median {mb / statistics.median(cats):6.0f} MB/s")
        print(f"  reference: Python json.loads per line   median {mb / statistics.median(parses):6.0f} MB/s")
        print(f"resident memory: idle {idle:.1f} MiB, after 1 call {after_one:.1f} MiB, after 10 calls {after_ten:.1f} MiB")
    finally:
        conn.close()
        proc.terminate()
        proc.wait(timeout=30)


if __name__ == "__main__":
    main()
