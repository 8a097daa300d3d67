// An endpoint that refuses every request with 401 and logs the method, path and the key headers
// it was sent (values included: the test compares them with the key it configured).
// Usage: node key_logger.mjs PORT_FILE LOG_FILE
import http from 'node:http';
import { appendFileSync, writeFileSync } from 'node:fs';

const [, , portFile, logFile] = process.argv;
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    const entry = { method: req.method, path: new URL(req.url, 'http://x').pathname, goog: req.headers['x-goog-api-key'] ?? null, auth: req.headers.authorization ?? null };
    appendFileSync(logFile, JSON.stringify(entry) + '\n');
    res.writeHead(401, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: { code: 401, message: 'API key not valid', status: 'UNAUTHENTICATED' } }));
  });
});
server.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(server.address().port)));
