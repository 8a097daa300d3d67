// A small stand-in for the OpenAI Responses API on loopback, enough for the Codex CLI's `exec`
// runs: POST /v1/responses answered as a server-sent event stream (response.created, the
// assistant message item, response.completed with usage) and GET /v1/models. Any other path gets
// 200 {}. Every request is appended to a log (method, path, whether a key came) for the test.
// Usage: node fake_api.mjs PORT_FILE LOG_FILE
import http from 'node:http';
import { appendFileSync, writeFileSync } from 'node:fs';

const [, , portFile, logFile] = process.argv;
const ANSWER = 'Hello! This is the fake OpenAI server saying hello.';
let n = 0;

function sse(res, events) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'close' });
  for (const e of events) res.write(`event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
  res.end();
}

function answer(res) {
  n += 1;
  const id = `resp_${n}`;
  const msg = `msg_${n}`;
  const done = { type: 'message', id: msg, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: ANSWER, annotations: [] }] };
  sse(res, [
    { type: 'response.created', response: { id, object: 'response', status: 'in_progress', output: [] } },
    { type: 'response.output_item.added', output_index: 0, item: { ...done, status: 'in_progress', content: [] } },
    { type: 'response.output_text.delta', item_id: msg, output_index: 0, content_index: 0, delta: ANSWER },
    { type: 'response.output_item.done', output_index: 0, item: done },
    {
      type: 'response.completed',
      response: {
        id, object: 'response', status: 'completed', output: [done],
        usage: { input_tokens: 20, input_tokens_details: { cached_tokens: 0 }, output_tokens: 9, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 29 },
      },
    },
  ]);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const path = (req.url ?? '').split('?')[0];
    appendFileSync(logFile, JSON.stringify({ method: req.method, path, key: Boolean(req.headers.authorization) }) + '\n');
    if (req.method === 'POST' && path.endsWith('/responses')) return answer(res);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (req.method === 'GET' && path.endsWith('/models')) {
      return res.end(JSON.stringify({ object: 'list', data: [{ id: 'gpt-5', object: 'model', owned_by: 'fake' }], models: [] }));
    }
    res.end('{}');
  });
});
server.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(server.address().port)));
