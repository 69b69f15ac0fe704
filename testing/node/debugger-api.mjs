// What every debugger test client needs before its own scenario: the command-line arguments,
// the debugger services from the schema set, one call interface over the three transports
// (connect-node's Connect and gRPC-Web, or grpc-js over gRPC) and a background stream collector.
// A client passes its own process.argv; the arguments it reads are
//   --url=https://localhost:<port> --ca=<pem> --schema=<set> --transport=connect|grpcweb|grpcjs
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, "package.json"));
const { create, createFileRegistry, fromBinary, toBinary } = require("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = require("@bufbuild/protobuf/wkt");
const { createClient } = require("@connectrpc/connect");
const { createConnectTransport, createGrpcWebTransport } = require("@connectrpc/connect-node");
const grpc = require("@grpc/grpc-js");

export const RUNNING = 7;
export const PAUSED = 6;

export function parseArgs(argv) {
  return Object.fromEntries(argv.slice(2).map((a) => {
    const m = /^--([^=]+)=(.*)$/s.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    return [m[1], m[2]];
  }));
}

// One interface over the three transports: unary(service, method, message) and
// stream(service, method, signal) returning an async iterable.
function connectApi(transport) {
  const clients = new Map();
  const client = (svc) => clients.get(svc) ?? clients.set(svc, createClient(svc, transport)).get(svc);
  return {
    unary: (svc, m, msg) => client(svc)[m](msg),
    stream: (svc, m, signal) => client(svc)[m]({}, { signal }),
  };
}

function grpcApi(args, ca) {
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

// Returns { api, Events, Notifications } for the arguments a client was started with.
export function openDebugger(args) {
  const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema,
    readFileSync(args.schema)));
  const ca = readFileSync(args.ca);
  const api = args.transport === "grpcjs" ? grpcApi(args, ca)
    : connectApi((args.transport === "grpcweb" ? createGrpcWebTransport : createConnectTransport)(
      { baseUrl: args.url, httpVersion: "2", useBinaryFormat: true, nodeOptions: { ca } }));
  return {
    api,
    Events: registry.getService("proto.DebuggerEventService"),
    Notifications: registry.getService("proto.DebuggerNotificationService"),
  };
}

// Collects a stream in the background; waitFor resolves with the index of the first message at
// or after `from` that satisfies `pred`.
export function follow(iterable) {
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
