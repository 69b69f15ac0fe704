// A debugger page's part in a local debug run of the real agent, over one transport
// (connect-node's Connect or gRPC-Web, or grpc-js over gRPC). The run's one case has a saved
// debug point at its first step (11); the client prints one line per stage for the test:
//   launch <testCaseId>
//   paused                 the run paused at step 11
//   insert 13 <result>     arms a debug point at step 13
//   resume <result>
//   running                the RUNNING notice after the resume
//   paused                 the run paused again, at step 13
//   live 11 12             a step list in which steps 11 and 12 have their results
//   insert 12 <result>     a toggle that the web application refuses to store
//   points <ids>           the debug points of the step list republished after the refusal
//   resume <result>
//   finished <result>      the case's final result notice
//
//   node debug-client.mjs --url=https://localhost:<port> --ca=<pem> --schema=<set>
//       --transport=connect|grpcweb|grpcjs
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, "../../node/package.json"));
const { create, createFileRegistry, fromBinary, toBinary } = require("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = require("@bufbuild/protobuf/wkt");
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

// Collects a stream in the background; waitFor resolves with the index of the first message at
// or after `from` that satisfies `pred`.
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
const result = (r) => r.result ?? 0;
const caseIs = (code) => (n) => (n.testCaseResult?.result ?? 0) === code;

const launch = await api.unary(Notifications, "startSession", {});
console.log(`launch ${launch.testCaseId}`);
const steps = follow(api.stream(Notifications, "getTestStepLiveResults", abort.signal));
const cases = follow(api.stream(Notifications, "getTestCaseLiveResults", abort.signal));

// A stream first repeats the newest notice (the snapshot) and then delivers the queued ones, so
// the first message may stand twice: counting starts after it.
const firstPause = await cases.waitFor(caseIs(PAUSED), 1);
console.log("paused");
console.log(`insert 13 ${result(await api.unary(Events, "handleInsertDebugPointAction",
  { newDebugPoint: 13n }))}`);
console.log(`resume ${result(await api.unary(Events, "handleResumeAction", {}))}`);
const running = await cases.waitFor(caseIs(RUNNING), firstPause + 1);
console.log("running");
await cases.waitFor(caseIs(PAUSED), running + 1);
console.log("paused");
const done = (n, id) => n.liveStepResults.some((r) => r.stepId === id && r.result !== "" &&
  r.result !== "RUNNING");
await steps.waitFor((n) => done(n, 11n) && done(n, 12n));
console.log("live 11 12");
const before = steps.seen.length;
console.log(`insert 12 ${result(await api.unary(Events, "handleInsertDebugPointAction",
  { newDebugPoint: 12n }))}`);
const republished = steps.seen[await steps.waitFor(() => true, before)];
console.log(`points ${[...republished.debugPoints].sort((a, b) => (a < b ? -1 : 1)).join(",")}`);
const resumedAt = cases.seen.length;
console.log(`resume ${result(await api.unary(Events, "handleResumeAction", {}))}`);
const last = await cases.waitFor((n) => !caseIs(RUNNING)(n) && !caseIs(PAUSED)(n), resumedAt);
console.log(`finished ${cases.seen[last].testCaseResult.result ?? 0}`);
abort.abort();
setTimeout(() => process.exit(0), 50);
