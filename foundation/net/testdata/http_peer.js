// HTTP peer for the client and reverse-proxy tests. Uses only Node's own modules.
//
//   node http_peer.js h1|h2c|tls|proxy [cert.pem key.pem]
//
// Listens on 127.0.0.1 at a port of the system's choice and prints {"port": N} as its first
// line. "tls" offers h2 and http/1.1 through ALPN; "h2c" speaks HTTP/2 by prior knowledge;
// "proxy" answers absolute-form requests as a forward proxy would (without going anywhere).
'use strict';
const http = require('http');
const http2 = require('http2');
const fs = require('fs');

const mode = process.argv[2] || 'h1';
let releaseHold = null;
let held = new Promise((resolve) => { releaseHold = resolve; });

function handle(req, res) {
  const url = new URL(req.url, 'http://peer');
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => route(req, res, url, Buffer.concat(chunks)));
}

// Requests seen per path, for /count.
const seen = new Map();

function route(req, res, url, body) {
  seen.set(url.pathname, (seen.get(url.pathname) || 0) + 1);
  if (mode === 'proxy') {
    res.setHeader('Content-Type', 'text/plain');
    res.end(`proxied ${req.method} ${req.url}`);
    return;
  }
  const path = url.pathname.startsWith('/echo') ? '/echo' : url.pathname;
  switch (path) {
    case '/echo': {
      const out = {
        method: req.method,
        url: req.url,
        httpVersion: req.httpVersion,
        headers: req.headers,
        body: body.toString('utf8'),
        length: body.length,
        remotePort: req.socket.remotePort,
      };
      res.setHeader('Content-Type', 'application/json');
      res.setHeader('X-Multi', ['a', 'b']);
      res.end(JSON.stringify(out));
      return;
    }
    case '/status': {
      res.statusCode = Number(url.searchParams.get('code') || 200);
      res.end(`status ${res.statusCode}`);
      return;
    }
    case '/redirect': {
      res.statusCode = Number(url.searchParams.get('code') || 302);
      res.setHeader('Location', url.searchParams.get('to') || '/echo');
      res.end('moved');
      return;
    }
    case '/big': {
      const n = Number(url.searchParams.get('n') || 0);
      res.setHeader('Content-Type', 'application/octet-stream');
      const piece = Buffer.alloc(65536);
      for (let i = 0; i < piece.length; i++) piece[i] = 97 + (i % 26);
      let left = n;
      const pump = () => {
        while (left > 0) {
          const k = Math.min(left, piece.length);
          left -= k;
          if (!res.write(piece.subarray(0, k))) { res.once('drain', pump); return; }
        }
        res.end();
      };
      pump();
      return;
    }
    case '/hold': {
      // First part at once, the rest only after /release: shows whether a hop in between
      // passes data on before the response is complete.
      res.setHeader('Content-Type', 'text/plain');
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.setHeader('Access-Control-Max-Age', '600');
      res.setHeader('X-Upstream', 'yes');
      res.write('first;');
      held.then(() => { res.end('second'); });
      return;
    }
    case '/release': {
      releaseHold();
      held = new Promise((resolve) => { releaseHold = resolve; });
      res.end('released');
      return;
    }
    case '/hang':
      return;  // never answers
    case '/trailers': {
      res.setHeader('Trailer', 'X-Checksum');
      res.write('body');
      res.addTrailers({ 'X-Checksum': 'abc' });
      res.end();
      return;
    }
    case '/drop-silently':
      // Takes the whole request and closes the connection without a byte of reply.
      req.socket.destroy();
      return;
    case '/count': {
      res.setHeader('Content-Type', 'text/plain');
      res.end(String(seen.get(url.searchParams.get('path')) || 0));
      return;
    }
    case '/drop': {
      res.setHeader('Content-Length', '100');
      res.write('partial');
      setImmediate(() => (req.stream ? req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR)
                                     : req.socket.destroy()));
      return;
    }
    default:
      res.statusCode = 404;
      res.end('not found');
  }
}

let server;
if (mode === 'h1' || mode === 'proxy') {
  server = http.createServer(handle);
} else if (mode === 'h2c') {
  server = http2.createServer({}, handle);
} else if (mode === 'tls') {
  server = http2.createSecureServer({
    cert: fs.readFileSync(process.argv[3]),
    key: fs.readFileSync(process.argv[4]),
    allowHTTP1: true,
  }, handle);
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
// End with the test process: stdin closes when the parent goes away.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
