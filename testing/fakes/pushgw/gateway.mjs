// Fake push gateway for tests: serves proto.ExecutionDispatchService/subscribeExecutions
// (connect-node over the schema's descriptor set) over h2c, or over TLS with --cert/--key, and a
// TCP relay in front of it that freezes on demand (Node answers PINGs itself, so a silent peer
// must be made by stopping the bytes). Exits when its stdin closes.
//
//   node gateway.mjs --descriptor-set F [--host H] [--cert C --key K]
// announces {"gateway": port, "relay": port, "admin": port} on its first stdout line.
//
// Each subscription takes the next queued script; without one it stays open and silent until
// the client goes away. Admin (HTTP/1.1 on 127.0.0.1):
//   POST /script {steps: [...]}  queues a script. Steps, in order:
//       {push: "<environment JSON text>"}     one ExecutionDispatch with these bytes
//       {end: {eventId?: "42"}}               ends the stream cleanly ("Event-Id" trailer)
//       {error: {code: "resource_exhausted", message?}}  ends the stream with that error
//       {cut: true}                           drops the TCP connection (no end-of-stream)
//       {hold: true}                          waits for POST /release (or the client leaving)
//       {burst: {count, everyMs?}}            `count` environments {"environmentResultId": i,
//                                             "name": "burst", "sentAtUs": <wall clock, us>},
//                                             one every `everyMs` (for latency benchmarks)
//   POST /release                releases every held stream
//   POST /freeze {frozen: bool}  the relay stops (or resumes) passing bytes both ways
//   GET  /log                    {requests: [{conn, headers}], connections, ended: [conn, ...]}
import fs from "node:fs";
import http from "node:http";
import http2 from "node:http2";
import net from "node:net";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, "../../node/package.json"));
const { create, createFileRegistry, fromBinary } = require("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = require("@bufbuild/protobuf/wkt");
const { Code, ConnectError } = require("@connectrpc/connect");
const { connectNodeAdapter } = require("@connectrpc/connect-node");

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const host = args.host || "127.0.0.1";

const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(args["descriptor-set"])));
const service = registry.getService("proto.ExecutionDispatchService");
const dispatchSchema = registry.getMessage("proto.ExecutionDispatch");

const scripts = [];
const requests = [];
const ended = [];
let holds = [];
let connections = 0;
const sessionIds = new WeakMap();
const sessionsById = new Map();

function codeOf(name) {
  const key = Object.keys(Code).find((k) => isNaN(Number(k)) &&
    k.toLowerCase() === String(name).replace(/_/g, "").toLowerCase());
  return key ? Code[key] : Code.Internal;
}

function waitRelease(signal) {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    holds.push(resolve);
    signal.addEventListener("abort", () => resolve());
  });
}

async function* subscribeExecutions(_req, ctx) {
  const conn = Number(ctx.requestHeader.get("x-fake-conn"));
  const headers = {};
  ctx.requestHeader.forEach((v, k) => { if (k !== "x-fake-conn") headers[k] = v; });
  requests.push({ conn, headers });
  const steps = scripts.shift() || [{ hold: true }];
  try {
    for (const step of steps) {
      if (ctx.signal.aborted) return;
      if (step.push !== undefined) {
        yield create(dispatchSchema, { environment: Buffer.from(step.push, "utf8") });
      } else if (step.end) {
        if (step.end.eventId !== undefined) ctx.responseTrailer.set("Event-Id", step.end.eventId);
        return;
      } else if (step.error) {
        throw new ConnectError(step.error.message || "fake gateway error", codeOf(step.error.code));
      } else if (step.cut) {
        // Give the pushed messages a moment to leave, then drop the connection under the stream.
        await new Promise((r) => setTimeout(r, 50));
        sessionsById.get(conn)?.destroy();
        await new Promise(() => {});
      } else if (step.burst) {
        for (let i = 1; i <= step.burst.count && !ctx.signal.aborted; i++) {
          if (step.burst.everyMs) await new Promise((r) => setTimeout(r, step.burst.everyMs));
          const us = Math.round((performance.timeOrigin + performance.now()) * 1000);
          const text = `{"environmentResultId":${i},"name":"burst","sentAtUs":${us}}`;
          yield create(dispatchSchema, { environment: Buffer.from(text, "utf8") });
        }
      } else if (step.hold) {
        await waitRelease(ctx.signal);
      }
    }
    // A script without an ending stays open like the default.
    while (!ctx.signal.aborted) await waitRelease(ctx.signal);
  } finally {
    ended.push(conn);
  }
}

const adapter = connectNodeAdapter({
  routes: (router) => router.service(service, { subscribeExecutions }),
});
const onRequest = (req, res) => {
  const session = req.stream?.session;
  req.headers["x-fake-conn"] = String(sessionIds.get(session) ?? 0);
  adapter(req, res);
};
const server = args.cert
  ? http2.createSecureServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, onRequest)
  : http2.createServer({}, onRequest);
server.on("session", (session) => {
  const id = ++connections;
  sessionIds.set(session, id);
  sessionsById.set(id, session);
  session.on("close", () => sessionsById.delete(id));
});

// The relay: plain TCP in front of the gateway, frozen on demand.
let frozen = false;
const pairs = new Set();
const relay = net.createServer((down) => {
  const up = net.connect(server.address().port, host);
  const pair = { down, up };
  pairs.add(pair);
  down.pipe(up);
  up.pipe(down);
  if (frozen) { down.pause(); up.pause(); }
  const close = () => { pairs.delete(pair); down.destroy(); up.destroy(); };
  down.on("error", close); up.on("error", close);
  down.on("close", close); up.on("close", close);
});
function setFrozen(on) {
  frozen = on;
  for (const { down, up } of pairs) {
    if (on) { down.unpipe(up); up.unpipe(down); down.pause(); up.pause(); }
    else { down.pipe(up); up.pipe(down); down.resume(); up.resume(); }
  }
}

const admin = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const send = (obj) => { res.writeHead(200, { "content-type": "application/json" }); res.end(JSON.stringify(obj)); };
    const data = body ? JSON.parse(body) : {};
    if (req.method === "POST" && req.url === "/script") { scripts.push(data.steps || []); return send({ queued: scripts.length }); }
    if (req.method === "POST" && req.url === "/release") { const n = holds.length; const h = holds; holds = []; h.forEach((r) => r()); return send({ released: n }); }
    if (req.method === "POST" && req.url === "/freeze") { setFrozen(!!data.frozen); return send({ frozen }); }
    if (req.method === "GET" && req.url === "/log") return send({ requests, connections, ended });
    res.writeHead(404); res.end();
  });
});

await new Promise((r) => server.listen(0, host, r));
await new Promise((r) => relay.listen(0, host, r));
await new Promise((r) => admin.listen(0, "127.0.0.1", r));
process.stdout.write(JSON.stringify({ gateway: server.address().port, relay: relay.address().port, admin: admin.address().port }) + "\n");
process.stdin.on("end", () => process.exit(0));
process.stdin.on("close", () => process.exit(0));
process.stdin.resume();
