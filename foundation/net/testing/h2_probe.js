// HTTP/2 client moves that curl and nghttp cannot make, for the server tests (h2c):
//   node h2_probe.js reset <origin>   GET /wait, reset the stream (CANCEL) once the response
//                                     headers arrive, then GET /after on the same connection
//                                     and print its body
//   node h2_probe.js stall <origin>   POST / with 3 body bytes and no end of stream; print the
//                                     response status and body
//   node h2_probe.js blocked <origin> GET /slow, and while it is unanswered GET /fast three
//                                     times on the same connection and once on a second one,
//                                     then GET /release on the second; print the answers,
//                                     the slow one's last
//   node h2_probe.js linger <origin>  POST / with 3 body bytes and no end of stream, and keep
//                                     the stream open; print the response status and body and
//                                     the error code of the server's reset that ends the stream
//                                     (exit 1 when none comes within 20 s)
//   node h2_probe.js header:<n> <origin>
//                                     GET / with an "x-big" field of n bytes; print the
//                                     response status and body, or how the server refused it
'use strict';
const http2 = require('node:http2');

const [mode, origin] = process.argv.slice(2);
// Header blocks far past the usual 64 KiB must leave this client, so that the server's limits
// are what is tested.
const session = http2.connect(origin, { maxSendHeaderBlockLength: 64 << 20 });
// The error code of a GOAWAY from the server, when one came.
let goaway = null;
session.on('goaway', (code) => { goaway = code; });
session.on('error', (err) => {
  if (mode.startsWith('header:')) {
    console.log(`refused goaway=${goaway}`);
    process.exit(0);
  }
  console.error(`session error: ${err.message}`);
  process.exit(1);
});

function readAll(req) {
  return new Promise((resolve, reject) => {
    let status = 0;
    let body = '';
    req.setEncoding('utf8');
    req.on('response', (headers) => { status = headers[':status']; });
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => resolve({ status, body }));
    req.on('error', reject);
  });
}

async function main() {
  if (mode === 'reset') {
    const req = session.request({ ':method': 'GET', ':path': '/wait' });
    await new Promise((resolve) => req.on('response', resolve));
    req.close(http2.constants.NGHTTP2_CANCEL);
    await new Promise((resolve) => req.on('close', resolve));
    const after = await readAll(session.request({ ':method': 'GET', ':path': '/after' }));
    console.log(`after ${after.status} ${after.body}`);
  } else if (mode === 'blocked') {
    const slow = readAll(session.request({ ':method': 'GET', ':path': '/slow' }));
    for (let i = 0; i < 3; i++) {
      const res = await readAll(session.request({ ':method': 'GET', ':path': '/fast' }));
      console.log(`fast ${res.status} ${res.body}`);
    }
    const other = http2.connect(origin);
    const res = await readAll(other.request({ ':method': 'GET', ':path': '/fast' }));
    console.log(`other ${res.status} ${res.body}`);
    const rel = await readAll(other.request({ ':method': 'GET', ':path': '/release' }));
    console.log(`release ${rel.status}`);
    other.close();
    const res2 = await slow;
    console.log(`slow ${res2.status} ${res2.body}`);
  } else if (mode === 'stall') {
    const req = session.request({ ':method': 'POST', ':path': '/' }, { endStream: false });
    req.write('abc');
    const res = await readAll(req);
    console.log(`${res.status} ${res.body}`);
    req.close();
  } else if (mode === 'linger') {
    const req = session.request({ ':method': 'POST', ':path': '/' }, { endStream: false });
    req.write('abc');
    const closed = new Promise((resolve) => req.on('close', resolve));
    const res = await readAll(req);
    const timer = setTimeout(() => {
      console.error('the stream is still open');
      process.exit(1);
    }, 20000);
    await closed;
    clearTimeout(timer);
    console.log(`${res.status} ${res.body.trim()} rst=${req.rstCode}`);
  } else if (mode.startsWith('header:')) {
    const n = Number(mode.slice('header:'.length));
    const req = session.request({ ':method': 'GET', ':path': '/', 'x-big': 'b'.repeat(n) });
    try {
      const res = await readAll(req);
      console.log(`${res.status} ${res.body}`);
    } catch (err) {
      console.log(`refused goaway=${goaway} rst=${req.rstCode}`);
    }
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
  session.close();
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});
