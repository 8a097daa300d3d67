// A small stand-in for the Generative Language API on loopback, enough for the Gemini CLI's
// headless runs: streamed and plain generateContent, countTokens, embedContent and the model list.
// Requests that ask for JSON by schema get an object of that schema's shape. Every request is
// appended to a log (method, path, whether a key header came) for the test to look at.
// Usage: node fake_api.mjs PORT_FILE LOG_FILE
import http from 'node:http';
import { appendFileSync, writeFileSync } from 'node:fs';

const [, , portFile, logFile] = process.argv;
const ANSWER = 'Hello! This is the fake Gemini server saying hello.';

// A value of the shape a JSON schema asks for (first enum value, empty text, zero, false, ...).
function fromSchema(s) {
  if (!s || typeof s !== 'object') return null;
  if (Array.isArray(s.enum) && s.enum.length) return s.enum[0];
  if (Array.isArray(s.anyOf) && s.anyOf.length) return fromSchema(s.anyOf[0]);
  const type = String(Array.isArray(s.type) ? s.type[0] : s.type ?? '').toLowerCase();
  switch (type) {
    case 'object': {
      const out = {};
      for (const [k, v] of Object.entries(s.properties ?? {})) out[k] = fromSchema(v);
      return out;
    }
    case 'array': return [];
    case 'string': return '';
    case 'number':
    case 'integer': return 0;
    case 'boolean': return false;
    default: return null;
  }
}

function response(parts, finish) {
  const r = { candidates: [{ content: { role: 'model', parts }, index: 0 }], modelVersion: 'gemini-2.5-pro' };
  if (finish) {
    r.candidates[0].finishReason = 'STOP';
    r.usageMetadata = { promptTokenCount: 20, candidatesTokenCount: 9, totalTokenCount: 29 };
  }
  return r;
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const url = new URL(req.url, 'http://x');
    appendFileSync(logFile, JSON.stringify({ method: req.method, path: url.pathname, key: Boolean(req.headers['x-goog-api-key']) }) + '\n');
    let json = {};
    try { json = JSON.parse(body || '{}'); } catch { /* not JSON */ }
    const send = (status, obj) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(obj));
    };
    if (req.method === 'GET' && /\/models\/?$/.test(url.pathname)) {
      return send(200, { models: [{ name: 'models/gemini-2.5-pro', displayName: 'Gemini 2.5 Pro', supportedGenerationMethods: ['generateContent'] }] });
    }
    if (url.pathname.endsWith(':countTokens')) return send(200, { totalTokens: 20 });
    if (url.pathname.endsWith(':embedContent')) return send(200, { embedding: { values: [0, 0, 0] } });
    const schema = json.generationConfig?.responseJsonSchema ?? json.generationConfig?.responseSchema;
    if (url.pathname.endsWith(':streamGenerateContent')) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const chunks = schema
        ? [response([{ text: JSON.stringify(fromSchema(schema)) }], true)]
        : [response([{ text: ANSWER.slice(0, 25) }], false), response([{ text: ANSWER.slice(25) }], true)];
      for (const c of chunks) res.write(`data: ${JSON.stringify(c)}\r\n\r\n`);
      return res.end();
    }
    if (url.pathname.endsWith(':generateContent')) {
      return send(200, response([{ text: schema ? JSON.stringify(fromSchema(schema)) : 'Fake summary: greeting exchange' }], true));
    }
    send(200, {});
  });
});
server.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(server.address().port)));
