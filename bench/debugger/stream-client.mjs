// Reads getTestStepLiveResults from the debugger server for the notification benchmark. Each
// notification's testCaseId carries its publication time (epoch microseconds); the client prints
// "ready" once the stream is open, then, when the stream ends, one JSON line: messages received,
// the receiving span and the publication-to-arrival latencies (p50, p99, max) in microseconds.
//
//   node stream-client.mjs --url=https://localhost:<port> --ca=<pem> --schema=<set>
//       [--transport=connect|grpcweb]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, "../../testing/node/package.json"));
const { createFileRegistry, fromBinary } = require("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = require("@bufbuild/protobuf/wkt");
const { createClient } = require("@connectrpc/connect");
const { createConnectTransport, createGrpcWebTransport } = require("@connectrpc/connect-node");

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, "").split(/=(.*)/s)));
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(args.schema)));
const make = args.transport === "grpcweb" ? createGrpcWebTransport : createConnectTransport;
const transport = make({ baseUrl: args.url, httpVersion: "2", useBinaryFormat: true,
  nodeOptions: { ca: readFileSync(args.ca) } });
const client = createClient(registry.getService("proto.DebuggerNotificationService"), transport);
const nowMicros = () => Math.round((performance.timeOrigin + performance.now()) * 1000);

const lat = [];
let count = 0, first = 0, last = 0, readySent = false;
for await (const n of client.getTestStepLiveResults({})) {
  if (!readySent) {  // the snapshot
    readySent = true;
    console.log("ready");
    continue;
  }
  const t = nowMicros();
  if (!first) first = t;
  last = t;
  count++;
  lat.push(t - Number(n.testCaseId));
}
lat.sort((a, b) => a - b);
const q = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : 0);
console.log(JSON.stringify({ messages: count, spanMicros: last - first, p50: q(0.5), p99: q(0.99), max: lat.at(-1) ?? 0 }));
