// Calls a server of ours with the reference clients: connect-node over the Connect protocol
// (binary and JSON, HTTP/1.1 and HTTP/2), its gRPC-Web and gRPC transports, and grpc-js over
// HTTP/2 with TLS. The server must serve rpctest.TestService (as the C++ test service does) and
// proto.DebuggerNotificationService as the C++ interop test implements it. Prints "ok <check>"
// or "FAIL <check>: <reason>" per check and exits 1 when any failed.
//
//   node client-checks.mjs --url=https://localhost:<port> --ca=<pem> --rpctest=<set> --schema=<set>
//       [--only=<substring>]
import { readFileSync } from "node:fs";
import assert from "node:assert/strict";
import grpc from "@grpc/grpc-js";
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { EmptySchema } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import {
  createConnectTransport,
  createGrpcTransport,
  createGrpcWebTransport,
} from "@connectrpc/connect-node";
import { loadRegistry, parseArgs } from "./common.mjs";

const args = parseArgs();
const registry = loadRegistry(args.rpctest, args.schema);
const ca = readFileSync(args.ca);
const TestService = registry.getService("rpctest.TestService");
const FailureInfo = registry.getMessage("rpctest.FailureInfo");
const PingRequest = registry.getMessage("rpctest.PingRequest");
const PingResponse = registry.getMessage("rpctest.PingResponse");
const Notifications = registry.getService("proto.DebuggerNotificationService");
const Launch = registry.getMessage("proto.DebuggerLaunchNotification");
const StepStatus = registry.getMessage("proto.TestStepStatusNotificationDTO");

const checks = [];
const check = (name, fn) => checks.push([name, fn]);

async function expectError(promise, code, message) {
  try {
    await promise;
  } catch (e) {
    const err = ConnectError.from(e);
    assert.equal(Code[err.code], Code[code], `code (${err.rawMessage})`);
    if (message !== undefined) assert.equal(err.rawMessage, message);
    return err;
  }
  assert.fail("call succeeded");
}

async function collect(iterable) {
  const out = [];
  for await (const m of iterable) out.push(m);
  return out;
}

// A method of `service` under a name it does not have: same prefix, no such procedure.
function renamed(service, localName, name) {
  return { ...service.method[localName], name };
}

const connectTransports = {
  "connect-proto-h2": () => createConnectTransport({ baseUrl: args.url, httpVersion: "2", useBinaryFormat: true, nodeOptions: { ca } }),
  "connect-json-h2": () => createConnectTransport({ baseUrl: args.url, httpVersion: "2", useBinaryFormat: false, nodeOptions: { ca } }),
  "connect-proto-h1": () => createConnectTransport({ baseUrl: args.url, httpVersion: "1.1", useBinaryFormat: true, nodeOptions: { ca } }),
  "connect-json-h1": () => createConnectTransport({ baseUrl: args.url, httpVersion: "1.1", useBinaryFormat: false, nodeOptions: { ca } }),
  "grpcweb-proto-h2": () => createGrpcWebTransport({ baseUrl: args.url, httpVersion: "2", useBinaryFormat: true, nodeOptions: { ca } }),
  "grpcweb-json-h1": () => createGrpcWebTransport({ baseUrl: args.url, httpVersion: "1.1", useBinaryFormat: false, nodeOptions: { ca } }),
  "grpcweb-proto-h1": () => createGrpcWebTransport({ baseUrl: args.url, httpVersion: "1.1", useBinaryFormat: true, nodeOptions: { ca } }),
  "grpc-connectnode-h2": () => createGrpcTransport({ baseUrl: args.url, nodeOptions: { ca } }),
};

for (const [tname, makeTransport] of Object.entries(connectTransports)) {
  const transport = makeTransport();
  const client = createClient(TestService, transport);
  const notifications = createClient(Notifications, transport);

  check(`${tname}/unary`, async () => {
    let header, trailer;
    const res = await client.ping(
      { text: "hello" },
      { onHeader: (h) => (header = h), onTrailer: (t) => (trailer = t) },
    );
    assert.equal(res.text, "hello");
    assert.equal(header.get("x-echo-text"), "hello");
    assert.equal(trailer.get("x-trailer"), "done");
  });
  check(`${tname}/stream`, async () => {
    let trailer;
    const got = await collect(client.count({ text: "s", count: 5 }, { onTrailer: (t) => (trailer = t) }));
    assert.deepEqual(got.map((m) => m.index), [0, 1, 2, 3, 4]);
    assert.equal(trailer.get("x-trailer"), "done");
  });
  check(`${tname}/large-messages`, async () => {
    const got = await collect(client.count({ count: 3, padBytes: 200000 }));
    assert.deepEqual(got.map((m) => m.pad.length), [200000, 200000, 200000]);
    const one = await client.ping({ padBytes: 100000 });
    assert.equal(one.pad.length, 100000);
  });
  check(`${tname}/error-details`, async () => {
    const err = await expectError(client.ping({ failCode: 5, failMessage: "no such thing" }), Code.NotFound, "no such thing");
    const [info] = err.findDetails(FailureInfo);
    assert.equal(info?.reason, "no such thing");
    assert.equal(info?.attempt, 1);
  });
  check(`${tname}/stream-error`, async () => {
    const got = [];
    const err = await expectError(
      (async () => {
        for await (const m of client.count({ count: 2, failCode: 14, failMessage: "went away" })) got.push(m.index);
      })(),
      Code.Unavailable,
      "went away",
    );
    assert.deepEqual(got, [0, 1]);
    assert.equal(err.findDetails(FailureInfo)[0]?.reason, "went away");
  });
  check(`${tname}/unimplemented`, async () => {
    await expectError(client.leftOut({}), Code.Unimplemented, "rpctest.TestService.leftOut is not implemented");
  });
  check(`${tname}/unknown-procedure`, async () => {
    for (const name of ["Ping", "nothing"]) {
      await expectError(
        transport.unary(renamed(TestService, "ping", name), undefined, undefined, undefined, create(PingRequest, {})),
        Code.Unimplemented,
      );
    }
    await expectError(
      (async () => {
        const res = await transport.stream(renamed(TestService, "count", "count"), undefined, undefined,
          undefined, (async function* () { yield create(PingRequest, {}); })());
        await collect(res.message);
      })(),
      Code.Unimplemented,
    );
  });
  check(`${tname}/deadline`, async () => {
    await expectError(client.ping({ delayMs: 10000 }, { timeoutMs: 200 }), Code.DeadlineExceeded);
  });
  check(`${tname}/schema-unary`, async () => {
    const res = await notifications.startSession({});
    assert.equal(res.type, "launch");
    assert.equal(res.testCaseId, 4242n);
    assert.equal(res.isDebugMode, true);
  });
  check(`${tname}/schema-stream`, async () => {
    const got = await collect(notifications.getTestStepLiveResults({}));
    assert.deepEqual(got.map((m) => m.testCaseId), [1n, 2n, 3n]);
    assert.deepEqual(got[2].debugPoints, [7n, 9n]);
  });
  check(`${tname}/schema-unimplemented`, async () => {
    await expectError(
      collect(notifications.getTestCaseLiveResults({})),
      Code.Unimplemented,
      "proto.DebuggerNotificationService.getTestCaseLiveResults is not implemented",
    );
  });
  check(`${tname}/schema-unknown-procedure`, async () => {
    await expectError(
      transport.unary(renamed(Notifications, "startSession", "StartSession"), undefined, undefined, undefined, create(EmptySchema, {})),
      Code.Unimplemented,
    );
  });
}

// grpc-js: the reference gRPC implementation, HTTP/2 with TLS.
const url = new URL(args.url);
const grpcClient = new grpc.Client(`${url.hostname}:${url.port}`, grpc.credentials.createSsl(ca));
const ser = (schema) => (m) => Buffer.from(toBinary(schema, create(schema, m)));
const de = (schema) => (b) => fromBinary(schema, b);

function grpcUnary(path, reqSchema, resSchema, msg, options = {}) {
  return new Promise((resolve, reject) => {
    grpcClient.makeUnaryRequest(path, ser(reqSchema), de(resSchema), msg, new grpc.Metadata(), options,
      (err, res) => (err ? reject(err) : resolve(res)));
  });
}

function grpcStream(path, reqSchema, resSchema, msg) {
  return new Promise((resolve) => {
    const call = grpcClient.makeServerStreamRequest(path, ser(reqSchema), de(resSchema), msg, new grpc.Metadata(), {});
    const messages = [];
    let error;
    call.on("data", (m) => messages.push(m));
    call.on("error", (e) => (error = e));
    call.on("status", (status) => setImmediate(() => resolve({ messages, status, error })));
  });
}

async function grpcExpect(promise, code, message) {
  try {
    await promise;
  } catch (e) {
    assert.equal(e.code, code, `code (${e.details})`);
    if (message !== undefined) assert.equal(e.details, message);
    return e;
  }
  assert.fail("call succeeded");
}

check("grpcjs/unary", async () => {
  const res = await grpcUnary("/rpctest.TestService/ping", PingRequest, PingResponse, { text: "g" });
  assert.equal(res.text, "g");
});
check("grpcjs/stream", async () => {
  const { messages, status } = await grpcStream("/rpctest.TestService/Count", PingRequest, PingResponse, { count: 5 });
  assert.equal(status.code, grpc.status.OK);
  assert.deepEqual(messages.map((m) => m.index), [0, 1, 2, 3, 4]);
  assert.deepEqual(status.metadata.get("x-trailer"), ["done"]);
});
check("grpcjs/large-messages", async () => {
  const { messages, status } = await grpcStream("/rpctest.TestService/Count", PingRequest, PingResponse, { count: 3, padBytes: 200000 });
  assert.equal(status.code, grpc.status.OK);
  assert.deepEqual(messages.map((m) => m.pad.length), [200000, 200000, 200000]);
});
check("grpcjs/error-details", async () => {
  const err = await grpcExpect(
    grpcUnary("/rpctest.TestService/ping", PingRequest, PingResponse, { failCode: 5, failMessage: "100% gone\u2026" }),
    grpc.status.NOT_FOUND, "100% gone\u2026");
  assert.equal(err.metadata.get("grpc-status-details-bin").length, 1);
});
check("grpcjs/stream-error", async () => {
  const { messages, status } = await grpcStream("/rpctest.TestService/Count", PingRequest, PingResponse,
    { count: 2, failCode: 14, failMessage: "went away" });
  assert.deepEqual(messages.map((m) => m.index), [0, 1]);
  assert.equal(status.code, grpc.status.UNAVAILABLE);
  assert.equal(status.details, "went away");
});
check("grpcjs/unimplemented", async () => {
  await grpcExpect(grpcUnary("/rpctest.TestService/leftOut", EmptySchema, EmptySchema, {}),
    grpc.status.UNIMPLEMENTED, "rpctest.TestService.leftOut is not implemented");
});
check("grpcjs/unknown-procedure", async () => {
  for (const path of ["/rpctest.TestService/Ping", "/rpctest.TestService/", "/proto.DebuggerNotificationService/StartSession"]) {
    await grpcExpect(grpcUnary(path, PingRequest, PingResponse, {}), grpc.status.UNIMPLEMENTED);
  }
});
check("grpcjs/deadline", async () => {
  await grpcExpect(
    grpcUnary("/rpctest.TestService/ping", PingRequest, PingResponse, { delayMs: 10000 }, { deadline: Date.now() + 200 }),
    grpc.status.DEADLINE_EXCEEDED);
});
check("grpcjs/schema-unary", async () => {
  const res = await grpcUnary("/proto.DebuggerNotificationService/startSession", EmptySchema, Launch, {});
  assert.equal(res.testCaseId, 4242n);
});
check("grpcjs/schema-stream", async () => {
  const { messages, status } = await grpcStream("/proto.DebuggerNotificationService/getTestStepLiveResults", EmptySchema, StepStatus, {});
  assert.equal(status.code, grpc.status.OK);
  assert.deepEqual(messages.map((m) => m.testCaseId), [1n, 2n, 3n]);
});

let failed = 0;
for (const [name, fn] of checks) {
  if (args.only && !name.includes(args.only)) continue;
  try {
    await fn();
    process.stdout.write(`ok ${name}\n`);
  } catch (e) {
    failed++;
    process.stdout.write(`FAIL ${name}: ${String(e?.message ?? e).replace(/\s+/g, " ")}\n`);
  }
}
grpcClient.close();
process.exit(failed ? 1 : 0);
