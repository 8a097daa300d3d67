// The pages' reader of Claude Code lines, fed with what the real CLI printed and wrote
// (tests/fixtures/real-cli, Claude Code 2.1.351) and with line kinds it has never seen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { importWebModule, repoRoot } from './harness.mjs';

const fixtures = path.join(repoRoot, 'tests', 'fixtures', 'real-cli', 'claude');

const { ConversationBuilder, buildConversation, projectIdOf } = await importWebModule('lib/conversation.ts');

const lines = (file) => readFileSync(file, 'utf8').split('\n').filter((l) => l.trim());
const texts = (conv, role) =>
  conv.messages.filter((m) => m.role === role).flatMap((m) => m.blocks.filter((b) => b.kind === 'text').map((b) => b.text));

test('stream output of the real CLI becomes a conversation', () => {
  const runs = path.join(fixtures, 'runs');
  const cases = [
    // [file, expected roles present, session id]
    ['run1-hello.stdout.jsonl', ['system', 'assistant', 'result'], '333feb81-3824-4ebe-a481-0b2c590c3dd9'],
    ['run4-tooluse.stdout.jsonl', ['system', 'assistant', 'result'], 'e5e66848-7bb6-4144-8310-2a05f651703e'],
    ['err1-api-401.stdout.jsonl', ['system', 'error'], undefined],
    ['run9-resume-missing.stdout.jsonl', ['error'], undefined],
  ];
  for (const [name, roles, sid] of cases) {
    const b = new ConversationBuilder();
    for (const l of lines(path.join(runs, name))) b.add(l); // raw text, as the events carry it
    const conv = b.snapshot();
    for (const r of roles) assert.ok(conv.messages.some((m) => m.role === r), `${name}: no ${r} message`);
    if (sid) assert.equal(conv.sessionId, sid, name);
  }

  // A run that never began says why in `errors`; a result that names its failure keeps saying it.
  const failures = [
    [lines(path.join(runs, 'run9-resume-missing.stdout.jsonl')), 'No conversation found with session ID: 00000000-0000-4000-8000-000000000000'],
    [[JSON.stringify({ type: 'result', subtype: 'error_max_turns', is_error: true, result: 'Reached the turn limit' })], 'Reached the turn limit'],
    [[JSON.stringify({ type: 'result', subtype: 'error_during_execution', is_error: true, errors: [] })], 'error_during_execution'],
  ];
  for (const [input, want] of failures) assert.deepEqual(texts(buildConversation(input), 'error'), [want]);

  // Every tool call of the tool-use run is paired with its result, and the turn is one card.
  const conv = buildConversation(lines(path.join(runs, 'run4-tooluse.stdout.jsonl')));
  const uses = conv.messages.flatMap((m) => m.blocks.filter((b) => b.kind === 'tool_use'));
  assert.ok(uses.length > 0);
  for (const u of uses) assert.ok(conv.toolResults.has(u.id), `no result for ${u.name}`);
  assert.equal(conv.messages.filter((m) => m.role === 'assistant').length, 1);
});

test('session files of the real CLI show the prompts and the answers', () => {
  const dir = path.join(fixtures, 'home', '.claude', 'projects', projectIdOf('/tmp/realcli/proj'));
  const files = readdirSync(dir).filter((f) => f.endsWith('.jsonl'));
  assert.ok(files.length > 0);
  for (const f of files) {
    const conv = buildConversation(lines(path.join(dir, f)).map((l) => JSON.parse(l)));
    assert.ok(texts(conv, 'user').length > 0, `${f}: no prompt`);
    assert.ok(conv.messages.some((m) => m.role === 'assistant'), `${f}: no answer`);
    for (const m of conv.messages) assert.ok(m.key, `${f}: message without a key`);
  }
});

test('unknown and malformed lines never break the reader', () => {
  const cases = [
    ['not json at all', (c) => assert.equal(texts(c, 'system')[0], 'not json at all')],
    [JSON.stringify({ type: 'mystery', payload: { deep: [1, 2] } }), (c) => assert.equal(c.messages.length, 0)],
    [JSON.stringify({ type: 'assistant' }), (c) => assert.equal(c.messages.length, 0)],
    [JSON.stringify({ type: 'assistant', message: { content: 'plain' } }), (c) => assert.deepEqual(texts(c, 'assistant'), ['plain'])],
    [
      JSON.stringify({ type: 'assistant', message: { content: [{ type: 'hologram', x: 1 }, null, 7] } }),
      (c) => assert.equal(c.messages[0].blocks[0].kind, 'other'),
    ],
    [JSON.stringify({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't', content: [{ type: 'text', text: 'ok' }] }] } }), (c) => {
      assert.equal(c.messages.length, 0);
      assert.equal(c.toolResults.get('t').text, 'ok');
    }],
    [JSON.stringify({ type: 'result', subtype: 'error_max_turns', is_error: true }), (c) => assert.equal(c.messages[0].role, 'error')],
    ['null', (c) => assert.equal(c.messages.length, 0)],
    ['[1,2,3]', (c) => assert.equal(c.messages.length, 0)],
  ];
  for (const [line, check] of cases) check(buildConversation([line]));
});

test('project ids follow the CLI folder naming', () => {
  const cases = [
    ['/tmp/realcli/proj', '-tmp-realcli-proj'],
    ['C:\\Users\\a b\\x', 'C-Users-a-b-x'],
    // As today's CLI names the folders (checked with Claude Code 2.1.351).
    ['/home/u/my.project', '-home-u-my-project'],
    ['/srv/my.app_1 x', '-srv-my-app-1-x'],
    ['/x/C:colon', '-x-C-colon'],
    ['/x/café', '-x-caf-'],
    ['/x/x😀y', '-x-x--y'],
  ];
  for (const [input, id] of cases) assert.equal(projectIdOf(input), id);
});

test('an API error of the real CLI is shown once, without the made-up model name', () => {
  const cases = [
    // [lines, what]
    [lines(path.join(fixtures, 'runs', 'err1-api-401.stdout.jsonl')), 'stream output'],
    [lines(path.join(fixtures, 'home-err', '.claude', 'projects', '-tmp-realcli-proj', 'a401b5f4-927b-4510-9dd2-076389afdc1f.jsonl')), 'session file'],
  ];
  for (const [input, what] of cases) {
    const conv = buildConversation(input);
    const errors = conv.messages.filter((m) => m.role === 'error');
    assert.equal(errors.length, 1, `${what}: ${errors.length} error messages`);
    assert.match(texts(conv, 'error')[0], /401/, what);
    assert.ok(conv.messages.every((m) => m.model !== '<synthetic>'), `${what}: synthetic model label shown`);
  }
  const b = new ConversationBuilder();
  for (const l of cases[0][0]) b.add(l);
  assert.equal(b.endsWithError(), true);
});
