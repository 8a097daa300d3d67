// A small stand-in for the OpenAI Responses API on loopback, enough for the Codex CLI's `exec`
// runs: POST /v1/responses answered as a server-sent event stream (response.created, the
// assistant message item, response.completed with usage) and GET /v1/models. Any other path gets
// 200 {}. A prompt holding `WRITEFILE <name>` is answered with a shell command that writes that
// file, and the command's output with "The command printed: ...". Every request is appended to a
// log (method, path, the bearer key, the texts of its input) for the test.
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

// Every text of a request's input items, in order.
function textsOf(body) {
  const out = [];
  for (const item of Array.isArray(body?.input) ? body.input : []) {
    if (Array.isArray(item.content)) for (const c of item.content) if (typeof c?.text === 'string') out.push(c.text);
    if (typeof item.output === 'string') out.push(item.output);
  }
  return out;
}

function answer(res, body) {
  n += 1;
  const id = `resp_${n}`;
  const msg = `msg_${n}`;
  const input = Array.isArray(body?.input) ? body.input : [];
  const last = input[input.length - 1];
  const lastUser = [...input].reverse().find((i) => i.role === 'user');
  const asked = /WRITEFILE (\S+)/.exec(textsOf({ input: lastUser ? [lastUser] : [] }).join('\n'));
  if (asked && last?.type !== 'function_call_output') {
    const call = { type: 'function_call', id: `fc_${n}`, call_id: `call_${n}`, name: 'exec_command', status: 'completed',
      arguments: JSON.stringify({ cmd: `printf 'written by codex\\n' > ${asked[1]} && echo wrote ${asked[1]}` }) };
    return sse(res, [
      { type: 'response.created', response: { id, object: 'response', status: 'in_progress', output: [] } },
      { type: 'response.output_item.added', output_index: 0, item: call },
      { type: 'response.output_item.done', output_index: 0, item: call },
      { type: 'response.completed', response: { id, object: 'response', status: 'completed', output: [call],
        usage: { input_tokens: 20, input_tokens_details: { cached_tokens: 0 }, output_tokens: 9, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 29 } } },
    ]);
  }
  const text = last?.type === 'function_call_output' ? `The command printed: ${String(last.output).trim().split('\n').pop()}` : ANSWER;
  const done = { type: 'message', id: msg, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] };
  sse(res, [
    { type: 'response.created', response: { id, object: 'response', status: 'in_progress', output: [] } },
    { type: 'response.output_item.added', output_index: 0, item: { ...done, status: 'in_progress', content: [] } },
    { type: 'response.output_text.delta', item_id: msg, output_index: 0, content_index: 0, delta: text },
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
    let body = null;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      /* not JSON */
    }
    const key = (req.headers.authorization ?? '').replace(/^Bearer /, '') || null;
    appendFileSync(logFile, JSON.stringify({ method: req.method, path, key, texts: textsOf(body) }) + '\n');
    if (req.method === 'POST' && path.endsWith('/responses')) return answer(res, body);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (req.method === 'GET' && path.endsWith('/models')) {
      return res.end(JSON.stringify({ object: 'list', data: [{ id: 'gpt-5', object: 'model', owned_by: 'fake' }], models: [] }));
    }
    res.end('{}');
  });
});
server.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(server.address().port)));
