// Sends one call over h2c the way the load generator does and checks the reply: HTTP status
// 200, for gRPC framing a "grpc-status" of 0, for Connect streams an end-of-stream message
// without an error, and the number of messages (1 for a unary call). Prints the number of
// DATA bytes of the reply, so that the caller can check the replies counted under load by
// their size; exits 1 on a wrong reply.
//
//   node check-reply.mjs <url> <grpc|connect> <unary|stream> <body file> <messages expected>
import http2 from 'node:http2';
import fs from 'node:fs';

const [url, framing, kind, bodyFile, expectedArg] = process.argv.slice(2);
const expected = Number(expectedArg);
const u = new URL(url);
const body = fs.readFileSync(bodyFile);

function fail(why) {
  console.error(`check-reply: ${url} (${framing} ${kind}): ${why}`);
  process.exit(1);
}

const headers = {':method': 'POST', ':path': u.pathname};
if (framing === 'grpc') {
  headers['content-type'] = 'application/grpc';
  headers['te'] = 'trailers';
} else {
  headers['content-type'] = kind === 'unary' ? 'application/proto' : 'application/connect+proto';
  headers['connect-protocol-version'] = '1';
}

const session = http2.connect(`http://${u.host}`);
session.on('error', (e) => fail(`connection: ${e.message}`));
const req = session.request(headers);
let responseHeaders = {};
let trailers = {};
const chunks = [];
req.on('response', (h) => { responseHeaders = h; });
req.on('trailers', (t) => { trailers = t; });
req.on('data', (c) => chunks.push(c));
req.on('error', (e) => fail(`stream: ${e.message}`));
req.setTimeout(10000, () => fail('no reply within 10 s'));
req.on('end', () => {
  session.close();
  const data = Buffer.concat(chunks);
  const status = responseHeaders[':status'];
  if (status !== 200) fail(`HTTP status ${status}`);
  let messages = 0;
  if (framing === 'connect' && kind === 'unary') {
    messages = 1;
  } else {
    // Envelopes: one flags byte, a 4-byte big-endian length, the message.
    let off = 0;
    let ended = false;
    while (off < data.length) {
      if (off + 5 > data.length) fail(`a cut envelope at byte ${off}`);
      const flags = data[off];
      const len = data.readUInt32BE(off + 1);
      if (off + 5 + len > data.length) fail(`a cut message at byte ${off}`);
      const payload = data.subarray(off + 5, off + 5 + len);
      off += 5 + len;
      if (framing === 'connect' && (flags & 0x02)) {
        ended = true;
        const end = JSON.parse(payload.toString() || '{}');
        if (end.error) fail(`end of stream with an error: ${JSON.stringify(end.error)}`);
        if (off !== data.length) fail('data after the end of the stream');
      } else {
        messages++;
      }
    }
    if (framing === 'connect' && !ended) fail('no end-of-stream message');
  }
  if (framing === 'grpc') {
    // A trailers-only reply carries the status in its headers.
    const grpcStatus = trailers['grpc-status'] ?? responseHeaders['grpc-status'];
    if (grpcStatus !== '0') {
      fail(`grpc-status ${grpcStatus} (${trailers['grpc-message'] ?? responseHeaders['grpc-message'] ?? ''})`);
    }
  }
  if (messages !== expected) fail(`${messages} messages, expected ${expected}`);
  console.log(data.length);
});
req.end(body);
