// The pages' reader of Codex output, fed with what the real CLI printed and wrote
// (tests/fixtures/real-cli/codex, codex-cli 0.177.3) and with kinds it has never seen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { importWebModule, repoRoot } from './harness.mjs';

const fixtures = path.join(repoRoot, 'tests', 'fixtures', 'real-cli', 'codex');

const { applyStreamLine, historyItems, usageOf } = await importWebModule('lib/codex.ts');
const lines = (file) => readFileSync(file, 'utf8').split('\n').filter((l) => l.trim());
const kinds = (items) => items.map((i) => i.kind);

test('stream output of the real CLI becomes display items', () => {
  const cases = [
    // [file, expected kinds, thread id]
    ['run1-hello.stdout.jsonl', ['note', 'assistant'], '01a28562-171b-7341-ad93-24c51100b6ff'],
    ['run3-tooluse.stdout.jsonl', ['note', 'command', 'assistant'], '01a28562-2a78-7381-b637-e961269d37b4'],
    ['err2-api-401.stdout.jsonl', null, '01a28567-9257-7da3-8d40-5a0212a0e045'],
  ];
  for (const [name, expected, thread] of cases) {
    let items = [];
    let threadId;
    let usage;
    for (const raw of lines(path.join(fixtures, 'runs', name))) {
      const r = applyStreamLine(items, raw);
      items = r.items;
      threadId = r.threadId ?? threadId;
      usage = usageOf(raw) ?? usage;
    }
    if (expected) {
      assert.deepEqual(kinds(items), expected, name);
      assert.ok(usage.input_tokens > 0, name);
    } else {
      assert.equal(items.at(-1).kind, 'error', name);
      assert.match(items.at(-1).text, /401/);
    }
    assert.equal(threadId, thread, name);
  }
  // The command item is updated in place from started to completed, with its output.
  let items = [];
  for (const raw of lines(path.join(fixtures, 'runs', 'run3-tooluse.stdout.jsonl'))) items = applyStreamLine(items, raw).items;
  const cmd = items.find((i) => i.kind === 'command');
  assert.deepEqual([cmd.command, cmd.output, cmd.exitCode, cmd.running], ["/bin/bash -lc 'echo tool-ok'", 'tool-ok\n', 0, false]);
});

test('rollouts of the real CLI show prompts, commands with output and answers, without injected context', () => {
  const dir = path.join(fixtures, 'home', '.codex', 'sessions', '2026', '12', '17');
  const files = readdirSync(dir).sort();
  const hello = historyItems(lines(path.join(dir, files[0])).map((l) => JSON.parse(l)));
  assert.deepEqual(kinds(hello), ['user', 'assistant', 'user', 'assistant', 'user', 'assistant']);
  assert.equal(hello[0].text, 'say hello\n');
  assert.ok(hello.every((i) => !String(i.text).includes('<environment_context>')));
  const tool = historyItems(lines(path.join(dir, files[1])).map((l) => JSON.parse(l)));
  assert.deepEqual(kinds(tool), ['user', 'command', 'assistant']);
  assert.equal(tool[1].command, 'echo tool-ok');
  assert.match(tool[1].output, /tool-ok/);
});

test('a command of a rollout keeps its exit code: from the finished command, else from its output', () => {
  const cases = [
    // [file, exit code shown]
    [path.join(fixtures, 'home', '.codex', 'sessions', '2026', '12', '17', 'rollout-2026-12-17T19-02-12-01a28562-2a78-7381-b637-e961269d37b4.jsonl'), 0],
    // The sandbox helper was missing: the command failed, and only its output says so.
    [path.join(fixtures, 'home-sandbox', '.codex', 'sessions', '2026', '12', '17', 'rollout-2026-12-17T19-02-12-01a28562-283f-7492-906e-35c0bfd6ff73.jsonl'), 1],
  ];
  for (const [file, code] of cases) {
    const cmd = historyItems(lines(file).map((l) => JSON.parse(l))).find((i) => i.kind === 'command');
    assert.equal(cmd.exitCode, code, path.basename(file));
  }
  // An output that names no exit code leaves it unknown.
  const plain = historyItems([
    { type: 'response_item', payload: { type: 'function_call', name: 'shell', arguments: '{"command":["ls"]}', call_id: 'c1' } },
    { type: 'response_item', payload: { type: 'function_call_output', call_id: 'c1', output: 'a\nb' } },
  ]);
  assert.equal(plain[0].exitCode ?? null, null);
});

test('unknown kinds and broken lines are survived', () => {
  let items = [];
  for (const raw of ['not json', '{"type":"future.kind"}', '{"type":"item.completed","item":{"id":"x","type":"web_search","query":"q"}}', '[1]', 'null'])
    items = applyStreamLine(items, raw).items;
  assert.deepEqual(kinds(items), ['note', 'other']);
  const history = historyItems([
    null,
    { type: 'compacted', payload: { message: 'x' } },
    { type: 'response_item', payload: { type: 'reasoning', summary: [{ type: 'summary_text', text: 'thinking it over' }] } },
    { type: 'event_msg', payload: { type: 'agent_reasoning', text: 'more thought' } },
    { type: 'response_item', payload: { type: 'function_call_output', call_id: 'nobody', output: 'orphan' } },
    { type: 'response_item', payload: { type: 'message', role: 'user', content: 'not an array' } },
  ]);
  assert.deepEqual(kinds(history), ['reasoning', 'reasoning', 'other']);
});
