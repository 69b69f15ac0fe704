// A debugger client over one transport, for the local debugger server's tests: connect-node's
// Connect and gRPC-Web transports, or grpc-js over gRPC. It fetches the launch notification,
// follows the step and case streams, and drives the run with commands, printing one line per
// stage for the test to read:
//   launch <testCaseId>      the startSession reply
//   ready                    both streams delivered their snapshot
//   paused                   a PAUSED case notice and the second step list arrived
//   resume <result> <message>
//   running                  a RUNNING case notice after the resume
//   insert <result>          a debug-point toggle
//   ok
//
//   node debugger-client.mjs --url=https://localhost:<port> --ca=<pem> --schema=<set>
//       --transport=connect|grpcweb|grpcjs
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, "../../../../testing/node/package.json"));
const { create, createFileRegistry, fromBinary, toBinary } = require("@bufbuild/protobuf");
const { FileDescriptorSetSchema, EmptySchema } = require("@bufbuild/protobuf/wkt");
const { createClient } = require("@connectrpc/connect");
const { createConnectTransport, createGrpcWebTransport } = require("@connectrpc/connect-node");
const grpc = require("@grpc/grpc-js");

const args = Object.fromEntries(process.argv.slice(2).map((a) => {
  const m = /^--([^=]+)=(.*)$/s.exec(a);
  if (!m) throw new Error(`bad argument ${a}`);
  return [m[1], m[2]];
}));
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(args.schema)));
const ca = readFileSync(args.ca);
const Events = registry.getService("proto.DebuggerEventService");
const Notifications = registry.getService("proto.DebuggerNotificationService");
const RUNNING = 7;
const PAUSED = 6;

// One interface over the three transports: unary(service, method, message) and
// stream(service, method) returning an async iterable.
function connectApi(transport) {
  const clients = new Map();
  const client = (svc) => clients.get(svc) ?? clients.set(svc, createClient(svc, transport)).get(svc);
  return {
    unary: (svc, m, msg) => client(svc)[m](msg),
    stream: (svc, m, signal) => client(svc)[m]({}, { signal }),
  };
}

function grpcApi() {
  const url = new URL(args.url);
  const c = new grpc.Client(`${url.hostname}:${url.port}`, grpc.credentials.createSsl(ca));
  const ser = (schema) => (m) => Buffer.from(toBinary(schema, create(schema, m)));
  const de = (schema) => (b) => fromBinary(schema, b);
  const method = (svc, m) => svc.methods.find((x) => x.localName === m);
  return {
    unary: (svc, m, msg) => new Promise((resolve, reject) => {
      const md = method(svc, m);
      c.makeUnaryRequest(`/${svc.typeName}/${md.name}`, ser(md.input), de(md.output), msg,
        new grpc.Metadata(), {}, (err, res) => (err ? reject(err) : resolve(res)));
    }),
    stream: (svc, m, signal) => {
      const md = method(svc, m);
      const call = c.makeServerStreamRequest(`/${svc.typeName}/${md.name}`, ser(md.input),
        de(md.output), {}, new grpc.Metadata(), {});
      signal.addEventListener("abort", () => call.cancel());
      call.on("error", () => {});
      return call;
    },
  };
}

// Collects a stream in the background; waitFor resolves with the first message at or after
// `from` that satisfies `pred`.
function follow(iterable) {
  const seen = [];
  let wake = () => {};
  (async () => {
    try {
      for await (const m of iterable) {
        seen.push(m);
        wake();
      }
    } catch {
      // the stream is cancelled at the end
    }
  })();
  return {
    seen,
    async waitFor(pred, from = 0) {
      for (;;) {
        const i = seen.findIndex((m, k) => k >= from && pred(m));
        if (i >= 0) return i;
        await new Promise((r) => (wake = r));
      }
    },
  };
}

const api = args.transport === "grpcjs" ? grpcApi()
  : connectApi((args.transport === "grpcweb" ? createGrpcWebTransport : createConnectTransport)(
    { baseUrl: args.url, httpVersion: "2", useBinaryFormat: true, nodeOptions: { ca } }));

const abort = new AbortController();
const launch = await api.unary(Notifications, "startSession", {});
console.log(`launch ${launch.testCaseId}`);
const steps = follow(api.stream(Notifications, "getTestStepLiveResults", abort.signal));
const cases = follow(api.stream(Notifications, "getTestCaseLiveResults", abort.signal));
await steps.waitFor((n) => n.liveStepResults.length >= 1);
await cases.waitFor((n) => n.testCaseResult?.result === RUNNING);
console.log("ready");

const paused = await cases.waitFor((n) => n.testCaseResult?.result === PAUSED);
await steps.waitFor((n) => n.liveStepResults.length >= 2);
console.log("paused");
const r = await api.unary(Events, "handleResumeAction", {});
console.log(`resume ${r.result ?? 0} ${r.message}`);
await cases.waitFor((n) => n.testCaseResult?.result === RUNNING, paused + 1);
console.log("running");
const ins = await api.unary(Events, "handleInsertDebugPointAction", { newDebugPoint: 42n });
console.log(`insert ${ins.result ?? 0}`);
console.log("ok");
abort.abort();
setTimeout(() => process.exit(0), 50);
