// A stand-in for a local Windows desktop driver (WinAppDriver, Tarnwick): started with the
// driver's command line, it listens on the loopback address at the port given after "--port" or,
// without one, as the last argument. It writes down every start, one JSON line per start in
// "$FAKE_DRIVER_DIR/starts.jsonl": {pid, argv, cwd, env} with the CV_ and FAKE_ entries of its
// environment, and events ("started" once the output is written,
// "sigterm", "stdin-end") in "$FAKE_DRIVER_DIR/events.log".
//
// "$FAKE_DRIVER_DIR/mode", read at start: "ok" (the default) listens; "silent" never listens;
// "stubborn" listens and ignores SIGTERM. "$FAKE_DRIVER_DIR/output", when present, is written to
// standard output as it is at start. POST /quit ends the process with status 0, GET /crash with
// status 3, as a crashed driver would.
//
// With FAKE_DRIVER_SHUTDOWN_PORT, FAKE_DRIVER_TLS_CERT and FAKE_DRIVER_TLS_KEY it also serves
// HTTPS on 127.0.0.1 at that port: POST /api/shutdown records "shutdown <host header>", answers
// with the status in "$FAKE_DRIVER_DIR/shutdown-status" (default 200) and, on a 2xx, exits 0.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const dir = process.env.FAKE_DRIVER_DIR;
if (!dir) {
  process.stderr.write('fake-windriver: FAKE_DRIVER_DIR is not set\n');
  process.exit(2);
}
const argv = process.argv.slice(2);
const env = {};
for (const [k, v] of Object.entries(process.env)) {
  if (k.startsWith('CV_') || k.startsWith('FAKE_')) env[k] = v;
}
fs.appendFileSync(path.join(dir, 'starts.jsonl'),
  JSON.stringify({ pid: process.pid, argv, cwd: process.cwd(), env }) + '\n');
const event = (what) => fs.appendFileSync(path.join(dir, 'events.log'), `${process.pid} ${what}\n`);

let mode = 'ok';
try {
  mode = fs.readFileSync(path.join(dir, 'mode'), 'utf8').trim() || 'ok';
} catch {}
try {
  fs.writeSync(1, fs.readFileSync(path.join(dir, 'output')));
} catch {}
event('started');

process.on('SIGTERM', () => {
  event('sigterm');
  if (mode !== 'stubborn') process.exit(143);
});
process.stdin.on('end', () => event('stdin-end'));
process.stdin.resume();

const i = argv.indexOf('--port');
const port = Number(i >= 0 ? argv[i + 1] : argv[argv.length - 1]);

if (mode === 'silent') {
  setInterval(() => {}, 1 << 30);
} else {
  http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/quit') {
      res.end('bye');
      setTimeout(() => process.exit(0), 10);
      return;
    }
    if (req.url === '/crash') process.exit(3);
    res.end('{}');
  }).listen(port, '127.0.0.1');
}

const shutdownPort = Number(process.env.FAKE_DRIVER_SHUTDOWN_PORT || 0);
if (shutdownPort > 0) {
  const opts = {
    cert: fs.readFileSync(process.env.FAKE_DRIVER_TLS_CERT),
    key: fs.readFileSync(process.env.FAKE_DRIVER_TLS_KEY),
  };
  https.createServer(opts, (req, res) => {
    if (req.method !== 'POST' || req.url !== '/api/shutdown') {
      res.statusCode = 404;
      res.end();
      return;
    }
    event(`shutdown ${req.headers.host}`);
    let status = 200;
    try {
      status = Number(fs.readFileSync(path.join(dir, 'shutdown-status'), 'utf8').trim()) || 200;
    } catch {}
    res.statusCode = status;
    res.end();
    if (status >= 200 && status < 300) setTimeout(() => process.exit(0), 10);
  }).listen(shutdownPort, '127.0.0.1');
}
