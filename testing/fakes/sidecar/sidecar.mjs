// Fake API-step sidecar for tests: speaks the sidecar protocol the execution agent relies on.
//
// Start: node sidecar.mjs. The first stdout line announces the port as JSON
// ({"event":"listening","port":N}) unless told otherwise. Behaviour is steered by environment
// variables (per start) and by the request (per call):
//   FAKE_SIDECAR_BANNER     a line printed before the listening line
//   FAKE_SIDECAR_EXIT_CODE  exit at once with this status, before listening
//   FAKE_SIDECAR_START_LOG  a file to which each start appends one line with its pid
//   FAKE_SIDECAR_UNHEALTHY  "1": GET /health answers 503
//   FAKE_SIDECAR_HEALTH_BYTES  GET /health answers 200 with a JSON body of about this many bytes
//   BT_API_STEP_HOST        address to listen on (set by the agent; default 127.0.0.1)
// POST /run-step answers 200 with result "SUCCESS" and an apiStepResultDTO echoing the
// envelope, unless the step entity carries "fakeReply": {status, body, delayMs, exitCode}:
// status and body (any JSON) replace the reply, delayMs delays it, exitCode ends the process
// once the reply is sent. POST /__exit?code=N answers 200 and exits with N.
import http from 'node:http';
import fs from 'node:fs';

const env = process.env;
if (env.FAKE_SIDECAR_START_LOG) fs.appendFileSync(env.FAKE_SIDECAR_START_LOG, `${process.pid}\n`);
if (env.FAKE_SIDECAR_EXIT_CODE !== undefined && env.FAKE_SIDECAR_EXIT_CODE !== '') {
  process.stderr.write(`fake sidecar exiting with ${env.FAKE_SIDECAR_EXIT_CODE}\n`);
  process.exit(Number(env.FAKE_SIDECAR_EXIT_CODE));
}

const MAX_BODY = 8 << 20;

function reply(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function runStep(req, res) {
  let envelope;
  try {
    envelope = JSON.parse(await readBody(req));
  } catch (e) {
    reply(res, 400, { result: 'FAILURE', message: `bad envelope: ${e.message}` });
    return;
  }
  const entity = envelope.apiStepEntity ?? {};
  const steer = (entity && typeof entity === 'object' && entity.fakeReply) || {};
  if (steer.delayMs) await new Promise((r) => setTimeout(r, steer.delayMs));
  const status = steer.status ?? 200;
  const body = steer.body ?? {
    result: 'SUCCESS',
    apiStepResultDTO: {
      echoEntity: entity,
      echoSettings: envelope.executionSettings ?? null,
      contentType: req.headers['content-type'] ?? '',
      accept: req.headers.accept ?? '',
    },
  };
  reply(res, status, body);
  if (steer.exitCode !== undefined) res.on('finish', () => process.exit(steer.exitCode));
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://sidecar');
  if (req.method === 'GET' && url.pathname === '/health') {
    if (env.FAKE_SIDECAR_UNHEALTHY === '1') reply(res, 503, { status: 'unhealthy' });
    else if (env.FAKE_SIDECAR_HEALTH_BYTES) {
      reply(res, 200, { status: 'ok', detail: 'x'.repeat(Number(env.FAKE_SIDECAR_HEALTH_BYTES)) });
    } else reply(res, 200, { status: 'ok' });
    return;
  }
  if (req.method === 'POST' && url.pathname === '/run-step') {
    runStep(req, res).catch((e) => reply(res, 500, { result: 'FAILURE', message: e.message }));
    return;
  }
  if (req.method === 'POST' && url.pathname === '/__exit') {
    const code = Number(url.searchParams.get('code') ?? '0');
    reply(res, 200, { exiting: code });
    res.on('finish', () => process.exit(code));
    return;
  }
  reply(res, 404, { message: 'not found' });
});

server.listen(0, env.BT_API_STEP_HOST || '127.0.0.1', () => {
  if (env.FAKE_SIDECAR_BANNER) process.stdout.write(`${env.FAKE_SIDECAR_BANNER}\n`);
  process.stdout.write(`${JSON.stringify({ event: 'listening', port: server.address().port })}\n`);
  process.stderr.write('fake sidecar ready\n');
  process.stdout.write('fake sidecar serving\n');
});

for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
