// A small stand-in for the Anthropic Messages API on loopback, enough for Claude Code to run a
// session: POST /v1/messages (SSE when `stream` is set, else JSON), /v1/messages/count_tokens,
// GET /v1/models; any other path answers 200 {}.
//
// The answer follows the last prompt the user typed:
//   "HOLD ..."                       no answer at all: the run waits until it is cancelled
//   "WRITE <absolute path> <text>"  a Read tool call of the file, then a Write tool call that puts
//                                    <text> and a line feed into it, then a short text;
//   anything else                   one text block.
// Usage: node fake_api.mjs PORT_FILE   (listens on a free port of 127.0.0.1, writes it to PORT_FILE)
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';

const hex = (n) => randomBytes(n).toString('hex');
const MODEL_LIST = ['claude-sonnet-4-5', 'claude-opus-4-1', 'claude-haiku-4-5'];

const blocksOf = (content) => (typeof content === 'string' ? [{ type: 'text', text: content }] : Array.isArray(content) ? content : []);

// The reply blocks for a request body.
function reply(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  // The last user turn with typed text (not only tool results), and the tool results after it.
  let promptAt = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'user') continue;
    if (blocksOf(m.content).some((b) => b.type === 'text' && /\S/.test(b.text ?? '') && !/^\s*<system-reminder>/.test(b.text))) {
      promptAt = i;
      break;
    }
  }
  const prompt = promptAt < 0 ? '' : blocksOf(messages[promptAt].content).filter((b) => b.type === 'text').map((b) => b.text).join('\n');
  let results = 0;
  for (const m of messages.slice(promptAt + 1)) results += blocksOf(m.content).filter((b) => b.type === 'tool_result').length;
  const ask = /^WRITE (\S+) (.*)$/m.exec(prompt);
  const hasTools = Array.isArray(body.tools) && body.tools.length > 0;
  // "HOLD ...": the answer never comes, so the run goes on until it is cancelled.
  if (/^HOLD\b/m.test(prompt) && hasTools) return null;
  if (ask && hasTools) {
    const [, file, text] = ask;
    if (results === 0) return { stop: 'tool_use', blocks: [{ type: 'tool_use', id: `toolu_${hex(12)}`, name: 'Read', input: { file_path: file } }] };
    if (results === 1)
      return { stop: 'tool_use', blocks: [{ type: 'tool_use', id: `toolu_${hex(12)}`, name: 'Write', input: { file_path: file, content: `${text}\n` } }] };
    return { stop: 'end_turn', blocks: [{ type: 'text', text: `Wrote ${file}.` }] };
  }
  return { stop: 'end_turn', blocks: [{ type: 'text', text: 'Hello from the fake API.' }] };
}

function usage() {
  return { input_tokens: 12, output_tokens: 7, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
}

function sse(res, model, { stop, blocks }) {
  const id = `msg_${hex(12)}`;
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', 'request-id': `req_${hex(10)}` });
  const send = (event, data) => res.write(`event: ${event}\ndata: ${JSON.stringify({ type: event, ...data })}\n\n`);
  send('message_start', {
    message: { id, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage: { ...usage(), output_tokens: 1 } },
  });
  blocks.forEach((b, index) => {
    if (b.type === 'text') {
      send('content_block_start', { index, content_block: { type: 'text', text: '' } });
      send('content_block_delta', { index, delta: { type: 'text_delta', text: b.text } });
    } else {
      send('content_block_start', { index, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } });
      send('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input) } });
    }
    send('content_block_stop', { index });
  });
  send('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 7 } });
  send('message_stop', {});
  res.end();
}

function json(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json', 'request-id': `req_${hex(10)}` });
  res.end(JSON.stringify(value));
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let body = {};
    try {
      body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {};
    } catch {
      body = {};
    }
    if (req.method === 'POST' && url.pathname === '/v1/messages') {
      const model = typeof body.model === 'string' ? body.model : MODEL_LIST[0];
      const r = reply(body);
      if (r === null) return;
      if (body.stream) return sse(res, model, r);
      return json(res, 200, {
        id: `msg_${hex(12)}`, type: 'message', role: 'assistant', model, content: r.blocks,
        stop_reason: r.stop, stop_sequence: null, usage: usage(),
      });
    }
    if (url.pathname === '/v1/messages/count_tokens') return json(res, 200, { input_tokens: 12 });
    if (req.method === 'GET' && url.pathname === '/v1/models') {
      const data = MODEL_LIST.map((id) => ({ type: 'model', id, display_name: id, created_at: '2025-01-01T00:00:00Z' }));
      return json(res, 200, { data, has_more: false, first_id: data[0].id, last_id: data[data.length - 1].id });
    }
    json(res, 200, {});
  });
});

server.listen(0, '127.0.0.1', () => writeFileSync(process.argv[2], String(server.address().port)));
