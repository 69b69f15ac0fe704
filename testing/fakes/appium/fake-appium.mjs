// A stand-in for the Appium server: started with Appium's command line, it listens on
// --address:--port and answers GET /status. It writes down every start, one JSON line per start
// in "$FAKE_APPIUM_DIR/starts.jsonl": {pid, argv, cwd, env} with the environment entries the
// client sets for Appium.
//
// "$FAKE_APPIUM_DIR/mode", read at start: "ok" (the default) answers 200 on /status; "never"
// answers 500; "stubborn" answers 200 and ignores SIGTERM; "exit" ends with exit status 1 before
// it listens, as a server that fails to load. GET /crash ends the process with exit status 3, as
// a crashed server would. While "$FAKE_APPIUM_DIR/hold" exists the fake does not
// listen yet, as a slow server that is still loading.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const dir = process.env.FAKE_APPIUM_DIR;
if (!dir) {
  process.stderr.write('fake-appium: FAKE_APPIUM_DIR is not set\n');
  process.exit(2);
}
const argv = process.argv.slice(2);
const arg = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : undefined;
};
const keys = ['APPIUM_HOME', 'ANDROID_HOME', 'JAVA_HOME', 'APPIUM_APPS_CACHE_IGNORE_URL_QUERY',
  'APPIUM_APPS_CACHE_MAX_AGE', 'NODE_TLS_REJECT_UNAUTHORIZED'];
const env = {};
for (const k of keys) if (k in process.env) env[k] = process.env[k];
fs.appendFileSync(path.join(dir, 'starts.jsonl'),
  JSON.stringify({ pid: process.pid, argv, cwd: process.cwd(), env }) + '\n');

let mode = 'ok';
try {
  mode = fs.readFileSync(path.join(dir, 'mode'), 'utf8').trim() || 'ok';
} catch {}

if (mode === 'exit') process.exit(1);
if (mode === 'stubborn') process.on('SIGTERM', () => {});

const logFile = arg('--log');
if (logFile) fs.appendFileSync(logFile, `fake appium started, pid ${process.pid}\n`);

const server = http.createServer((req, res) => {
  if (req.url === '/crash') {
    res.end('bye');
    setTimeout(() => process.exit(3), 10);
    return;
  }
  if (req.method === 'GET' && req.url === '/status') {
    const ok = mode !== 'never';
    res.writeHead(ok ? 200 : 500, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ value: { ready: ok, message: 'fake appium' } }));
    return;
  }
  res.writeHead(404);
  res.end();
});
const listen = () => server.listen(Number(arg('--port')), arg('--address') || '127.0.0.1');
const hold = path.join(dir, 'hold');
if (fs.existsSync(hold)) {
  const held = setInterval(() => {
    if (fs.existsSync(hold)) return;
    clearInterval(held);
    listen();
  }, 20);
} else {
  listen();
}
