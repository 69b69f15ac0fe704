// Calls the client's home service (proto.AgentHomeService on the control server) with the
// reference clients: connect-node over Connect (binary and JSON) and gRPC-Web, and grpc-js over
// HTTP/2 with TLS. The server has no debug run announced, an unregistered identity, the starter
// port 8585 and the host name "interop-box". Prints "ok <check>" or "FAIL <check>: <reason>" per
// check and exits 1 when any failed.
//
//   node home-checks.mjs --url=https://localhost:<port> --ca=<pem> --schema=<set>
import { readFileSync } from "node:fs";
import assert from "node:assert/strict";
import grpc from "@grpc/grpc-js";
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { EmptySchema } from "@bufbuild/protobuf/wkt";
import { createClient } from "@connectrpc/connect";
import {
  createConnectTransport,
  createGrpcTransport,
  createGrpcWebTransport,
} from "@connectrpc/connect-node";
import { loadRegistry, parseArgs } from "./common.mjs";

const args = parseArgs();
const registry = loadRegistry(args.schema);
const ca = readFileSync(args.ca);
const Home = registry.getService("proto.AgentHomeService");
const SkiffDetails = registry.getMessage("proto.SkiffDetails");
const AgentResponse = registry.getMessage("proto.AgentResponse");

const transports = {
  "connect-proto-h2": () => createConnectTransport({ baseUrl: args.url, httpVersion: "2", useBinaryFormat: true, nodeOptions: { ca } }),
  "connect-json-h1": () => createConnectTransport({ baseUrl: args.url, httpVersion: "1.1", useBinaryFormat: false, nodeOptions: { ca } }),
  "grpc-web-h1": () => createGrpcWebTransport({ baseUrl: args.url, httpVersion: "1.1", useBinaryFormat: true, nodeOptions: { ca } }),
  "grpc-h2": () => createGrpcTransport({ baseUrl: args.url, nodeOptions: { ca } }),
};

function checkHandshake(r) {
  assert.equal(r.hostName, "interop-box");
  assert.equal(r.httpsPort, "8585");
  assert.equal(r.skiffServerPort, "50053");
  assert.equal(r.debuggerPort, "");
  assert.equal(r.isRegistered, false);
}

let failed = 0;
async function run(name, fn) {
  try {
    await fn();
    console.log(`ok ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${String(e?.message ?? e).replace(/\n/g, " ")}`);
  }
}

for (const [name, make] of Object.entries(transports)) {
  const client = createClient(Home, make());
  await run(`${name} getHealthStatus`, async () => {
    const r = await client.getHealthStatus({});
    assert.equal(r.isActive, false);
    assert.equal(r.latestSkiffVersion, "");
  });
  await run(`${name} performHandshake`, async () => {
    checkHandshake(await client.performHandshake({ version: "1", serverPort: "50053" }));
  });
  await run(`${name} getCertificate`, async () => {
    const r = await client.getCertificate({});
    assert.ok(r.certificate.length > 100);
    assert.equal(r.key.length, 32);
  });
}

// grpc-js: its own HTTP/2 stack, TLS with the test CA.
await run("grpc-js performHandshake", async () => {
  const creds = grpc.credentials.createSsl(ca);
  const url = new URL(args.url);
  const client = new grpc.Client(`${url.hostname}:${url.port}`, creds);
  const request = create(SkiffDetails, { version: "1", serverPort: "50053" });
  const reply = await new Promise((resolve, reject) => {
    client.makeUnaryRequest(
      "/proto.AgentHomeService/performHandshake",
      (m) => Buffer.from(toBinary(SkiffDetails, m)),
      (b) => fromBinary(AgentResponse, b),
      request,
      (err, value) => (err ? reject(err) : resolve(value)),
    );
  });
  client.close();
  checkHandshake(reply);
});

void EmptySchema;
process.exit(failed ? 1 : 0);
