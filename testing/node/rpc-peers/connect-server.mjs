// A reference Connect server (connect-node) for our client's tests and benchmarks. It serves
// rpctest.TestService as our own test service does, and two BT Runner services of the wire
// schema. A request for Count with the header "x-cut" gets a hand-made stream that stops early:
// "end" closes the body without the end-of-stream frame, "mid" stops inside a message, "reset"
// breaks the stream. Prints "listening <port>" once it accepts connections.
//
//   node connect-server.mjs --rpctest=<set> [--schema=<set>] [--cert=<pem> --key=<pem>]
import http from "node:http";
import http2 from "node:http2";
import { readFileSync } from "node:fs";
import { create, toBinary } from "@bufbuild/protobuf";
import { ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import { loadRegistry, parseArgs, sleep } from "./common.mjs";

const args = parseArgs();
const registry = loadRegistry(args.rpctest, args.schema);
const TestService = registry.getService("rpctest.TestService");
const FailureInfo = registry.getMessage("rpctest.FailureInfo");
const PingResponse = registry.getMessage("rpctest.PingResponse");

function requestedFailure(req) {
  return new ConnectError(req.failMessage, req.failCode, undefined, [
    { desc: FailureInfo, value: { reason: req.failMessage, attempt: 1 } },
  ]);
}

function reply(req, index) {
  return { text: req.text, index, pad: new Uint8Array(req.padBytes).fill(0x78) };
}

const testService = {
  async ping(req, ctx) {
    ctx.responseHeader.set("x-echo-text", req.text.slice(0, 100));
    ctx.responseTrailer.set("x-trailer", "done");
    if (req.delayMs > 0) await sleep(req.delayMs, ctx.signal);
    if (req.failCode) throw requestedFailure(req);
    return reply(req, 0);
  },
  async *count(req, ctx) {
    ctx.responseHeader.set("x-echo-text", req.text.slice(0, 100));
    ctx.responseTrailer.set("x-trailer", "done");
    for (let i = 0; i < req.count; i++) yield reply(req, i);
    if (req.delayMs > 0) await sleep(req.delayMs, ctx.signal);
    if (req.failCode) throw requestedFailure(req);
  },
};

function frame(bytes, flags = 0) {
  const out = Buffer.alloc(5 + bytes.length);
  out[0] = flags;
  out.writeUInt32BE(bytes.length, 1);
  Buffer.from(bytes).copy(out, 5);
  return out;
}

function cutStream(mode, req, res) {
  req.resume();
  req.on("end", () => {
    res.writeHead(200, { "content-type": "application/connect+proto" });
    const one = frame(toBinary(PingResponse, create(PingResponse, { index: 0 })));
    const two = frame(toBinary(PingResponse, create(PingResponse, { index: 1 })));
    res.write(Buffer.concat([one, two]));
    if (mode === "mid") {
      res.end(frame(toBinary(PingResponse, create(PingResponse, { text: "partial", index: 2 }))).subarray(0, 8));
    } else if (mode === "reset") {
      setTimeout(() => (res.stream ? res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR) : res.socket.destroy()), 50);
    } else {
      res.end();
    }
  });
}

const routes = (router) => {
  router.service(TestService, testService);
  if (args.schema) {
    router.service(registry.getService("btagent.BTAgentHealthService"), {
      async check(req) {
        return { status: 1, version: `runner-for-${req.service}`, activeSessions: 2 };
      },
    });
    router.service(registry.getService("btagent.BTAgentEventService"), {
      async *streamExecutionProgress(req) {
        for (let i = 0; i < 3; i++) {
          yield { type: 1, sessionId: req.sessionId, data: { nodeId: `n${i}`, datasetIndex: 0 } };
        }
        yield { type: 4, sessionId: req.sessionId };
      },
    });
  }
};
const adapter = connectNodeAdapter({ routes });
const handle = (req, res) => {
  const cut = req.headers["x-cut"];
  if (cut && req.url === "/rpctest.TestService/Count") return cutStream(cut, req, res);
  adapter(req, res);
};

const server = args.cert
  ? http2.createSecureServer(
      { cert: readFileSync(args.cert), key: readFileSync(args.key), allowHTTP1: true },
      handle,
    )
  : args.h2c
    ? http2.createServer(handle)
    : http.createServer(handle);
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
