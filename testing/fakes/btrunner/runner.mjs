// Fake BT Runner for tests. Started the way the execution agent starts the real one:
//   node <entry>   with PORT, GRPC_PORT, HOST, NODE_ENV, NODE_OPTIONS, LOG_LEVEL and, for debug
//   runs, BT_RECORDER_EXTENSION_PATH in the environment.
// It serves the five btagent Connect services (connect-node over the schema's descriptor set) at
// http://HOST:GRPC_PORT and the runner's plain HTTP API at http://HOST:PORT.
//
// Per-test behaviour comes from a scenario file (JSON) named by FAKE_BTRUNNER_SCENARIO; every
// call received is appended as one JSON line to FAKE_BTRUNNER_CALLS (when set). Test helpers
// write an entry file that sets both and imports this module (see fake_btrunner.h), so the agent
// passes nothing beyond the runner's own environment.
//
// Scenario (every member optional; messages and enumerations in the schema's JSON form):
//   descriptorSet   path of the schema's descriptor set (default:
//                   $CORVALT_BINARY_DIR/proto-models/corvalt.binpb)
//   version         what Check reports (default "0.0.0-fake")
//   health          {status: "SERVING_STATUS_NOT_SERVING" ..., servingAfterChecks: n}: the status
//                   of Check (default serving); with servingAfterChecks the first n checks answer
//                   not serving
//   listen          false: never open the listeners (the runner never becomes reachable)
//   startDelayMs    wait this long before listening
//   listenWhen      a file path: wait until that file exists before listening (the test holds
//                   the runner's start until it makes the file)
//   portTakenStarts n: the first n starts (counted in a file beside the scenario) find their port
//                   taken, as when another program binds it first: they report EADDRINUSE the way
//                   node does and exit with status 1
//   portTaken       "http": the port those starts find taken is the HTTP one (PORT), not the
//                   gRPC one (GRPC_PORT)
//   exitAfterMs     exit on its own this long after the start, with exitCode (default 0)
//   ignoreSignals   true: SIGTERM, SIGINT and SIGHUP are ignored
//   recordSignals   true: each of those signals is recorded ({kind: "signal", signal}); unless
//                   they are ignored, the fake then exits with status 0
//   children        {count, inheritOutput}: helper processes in the runner's process group that
//                   ignore those signals too (their pids are in the "start" record)
//   detached        {count}: `sleep 300` programs started detached (a session and process group
//                   of their own, as browser launchers start browsers) and let go: they outlive
//                   the runner's group. They are started once the listeners are open (a start
//                   that finds its port taken leaves none), and their ids go in a "detached"
//                   record ({kind: "detached", pid, detached}) of the runner that started them
//   recordEnv       extra environment names copied into the "start" record
//   methods         {"<Method>": [behaviour, ...]}: per-call overrides, taken in order, the last
//                   one repeating. A behaviour: {error: {code, message}, delayMs, hang: true,
//                   exit: <code>, reply: <response message>}
//   executions      {"default" | "<test id>" | "<test file>": script or [script, ...]}: what
//                   ExecuteSession does (an array is taken in order, the last repeating). Script:
//                     events: [step, ...]; a step is an ExecutionEvent ({type, data, timestamp})
//                       with optional delayMs, or {sleepMs}, {exit: code}, {hang: true}, or
//                       {cutStream: {code?, message?}}: the session's StreamExecutionProgress
//                       fails at this point (events after it stay undelivered), or
//                       {callback: {method, path, query, body, multipart, headers, saveAs}}: an
//                       HTTP call to the session's execution_metadata.server_url + path, with
//                       `query` ({name: value}) encoded after it. The body is `body` as JSON, or
//                       with `multipart` {data (object, sent as JSON text, or text), dataAsFile,
//                       files: [{name, filename, text | base64, contentType}]} a
//                       multipart/form-data body. With `saveAs` the JSON reply is kept under that
//                       name for later steps. {waitDelivered: true} waits until the events
//                       queued so far have been taken by StreamExecutionProgress (a callback
//                       after it concerns a step the agent has already seen start).
//                       {debugPoint: <step id>}: in a session whose debug mode StartDebug
//                       started, the execution pauses here when the step is a breakpoint (from
//                       StartDebug and Control ACTION_INSERT_BP) or a pause was asked for
//                       (ACTION_ON_DEMAND_PAUSE, or ACTION_STEP_OVER from the pause before): a
//                       KIND_PAUSED DebugEvent goes to the session's StreamDebugEvents and the
//                       execution waits for a continuing Control action (1 to 8) or ACTION_DETACH.
//                       Without debug mode it does nothing.
//                       "${sessionId}", "${worktreePath}", "${testFile}" and
//                       "${<saved>.<member>...}" are replaced in paths and string values.
//                     result: ExecuteSessionResponse (status defaults to COMPLETED)
//                     error: {code, message}: ExecuteSession fails after the events
//                     autoComplete: false: no EXECUTION_COMPLETED event is added at the end
//   artifacts       [{stepId, artifactType, position?, datasetIndex?, executionIndex?, base64Data
//                   | text, mimeType?}] for GetArtifact ("live" for the current page)
//   frames          {list: [base64 | {text}], intervalMs, repeat, hold}: StreamFrames; with hold
//                   the stream stays open after the list until the client closes it
//   debugEvents     [DebugEvent, ...] sent by StreamDebugEvents, which then stays open; the
//                   session's own debug events (pauses, below) follow on the same stream
//   hookFetchJunit  true: InvokeHook first GETs the request's junitFetchUrl (when set) and records
//                   the answer ({kind: "callback", url, method, status, contentType, body})
//   hookReply       InvokeHookResponse of the default InvokeHook (default {success: true})
//   deviceCapabilities, mobileSessionInfo: replies of those calls
//   apiReplyHeaders {name: value}: extra header fields on the replies of the forwarded HTTP API
//                   routes (page context, session actions, mobile AI), e.g. the runner's own
//                   "Access-Control-*" fields that a front must not pass on
//   importPlacesStepGroups  true: importing a test case also writes tests/stepgroup-<id>.zelta
//                   for every step group its steps call ("stepGroupId", nested "testCaseSteps"
//                   and "iterationChildSteps" too), as the real runner's conversion does
//
// Sessions are real: CreateSession makes <worktree_base_dir or project_dir>/worktrees/<id>/tests;
// ImportTestCase writes tests/<id>.zelta (tests/stepgroup-<id>.zelta for step groups) there;
// ExecuteSession needs that file; DestroySession removes the worktree. Events of an execution
// are queued per session and delivered to StreamExecutionProgress, which ends after
// EXECUTION_COMPLETED.
//
// The fake ends its process group when the process that started it goes away, so a test that
// crashes leaves nothing running.
//
// Call log records: {seq, time, kind: "start" | "detached" | "rpc" | "http" | "callback" |
// "debug" | "signal" | "exit", ...}; rpc records carry service, method and the request in JSON
// form (fields with presence appear when set, even when empty).
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// The npm packages live in the one shared Node project of the test peers.
const require = createRequire(path.resolve(here, "../../node/package.json"));
const { create, createFileRegistry, fromBinary, fromJson, toJson } = require("@bufbuild/protobuf");
const { FileDescriptorSetSchema, timestampFromDate } = require("@bufbuild/protobuf/wkt");
const { Code, ConnectError } = require("@connectrpc/connect");
const { connectNodeAdapter } = require("@connectrpc/connect-node");

const env = process.env;
const scenario = env.FAKE_BTRUNNER_SCENARIO
  ? JSON.parse(fs.readFileSync(env.FAKE_BTRUNNER_SCENARIO, "utf8"))
  : {};
const callLog = env.FAKE_BTRUNNER_CALLS || "";
let seq = 0;
function record(kind, fields) {
  if (!callLog) return;
  fs.appendFileSync(callLog, JSON.stringify({ seq: ++seq, time: Date.now(), kind, ...fields }) + "\n");
}

function loadRegistry(file) {
  const set = fromBinary(FileDescriptorSetSchema, fs.readFileSync(file));
  return createFileRegistry(set);
}
const descriptorSet =
  scenario.descriptorSet || path.join(env.CORVALT_BINARY_DIR || "", "proto-models/corvalt.binpb");
const registry = loadRegistry(descriptorSet);
const schema = (name) => registry.getMessage(`btagent.${name}`);

const sleep = (ms, signal) =>
  new Promise((resolve, reject) => {
    const t = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => {
      clearTimeout(t);
      reject(signal.reason ?? new Error("aborted"));
    });
  });
const forever = (signal) =>
  new Promise((_, reject) => signal?.addEventListener("abort", () => reject(signal.reason)));

function exitNow(code, why) {
  record("exit", { code, why });
  process.exit(code);
}

function connectError(spec) {
  const code = typeof spec.code === "number" ? spec.code : codeByName(spec.code || "internal");
  return new ConnectError(spec.message || "fake runner error", code);
}
function codeByName(name) {
  const key = String(name).replace(/(^|_)([a-z])/g, (_, __, c) => c.toUpperCase());
  return Code[key] ?? Code.Internal;
}

// Takes the next entry of a list that is consumed in order, the last one repeating.
const cursors = new Map();
function nextOf(key, value) {
  if (!Array.isArray(value)) return value;
  if (value.length === 0) return undefined;
  const i = cursors.get(key) ?? 0;
  cursors.set(key, i + 1);
  return value[Math.min(i, value.length - 1)];
}

// ---- start-up behaviour ---------------------------------------------------------------------

// A test that dies without stopping us must not leave a runner behind: once the process that
// started us is gone (we were handed to another parent), our whole group ends.
const parentPid = process.ppid;
setInterval(() => {
  if (process.ppid === parentPid) return;
  record("exit", { code: 0, why: "parent gone" });
  try {
    process.kill(-process.pid, "SIGKILL");
  } finally {
    process.exit(0);
  }
}, 500).unref();

const children = [];
if (scenario.ignoreSignals || scenario.recordSignals) {
  for (const sig of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    process.on(sig, () => {
      if (scenario.recordSignals) record("signal", { signal: sig });
      if (!scenario.ignoreSignals) exitNow(0, sig);
    });
  }
}
for (let i = 0; i < (scenario.children?.count ?? 0); i++) {
  const child = spawn(
    process.execPath,
    ["-e", "for (const s of ['SIGTERM','SIGINT','SIGHUP']) process.on(s, () => {}); setInterval(() => {}, 1e6);"],
    { stdio: scenario.children.inheritOutput ? "inherit" : "ignore" },
  );
  children.push(child.pid);
}

const startEnv = {};
for (const name of [
  "PORT", "GRPC_PORT", "HOST", "NODE_ENV", "NODE_OPTIONS", "LOG_LEVEL", "BT_RECORDER_EXTENSION_PATH",
  ...(scenario.recordEnv ?? []),
]) {
  if (name in env) startEnv[name] = env[name];
}
record("start", { pid: process.pid, argv: process.argv.slice(1), env: startEnv, children });
process.stderr.write(`fake BT Runner starting (log level ${env.LOG_LEVEL})\n`);

if (scenario.exitAfterMs !== undefined) {
  setTimeout(() => exitNow(scenario.exitCode ?? 0, "exitAfterMs"), scenario.exitAfterMs);
}

// ---- sessions -------------------------------------------------------------------------------

const sessions = new Map();  // id -> {id, worktree, metadata, queue, wake}
let nextSession = 1;

function sessionOf(id) {
  const s = sessions.get(id);
  if (!s) throw new ConnectError(`session not found: ${id}`, Code.NotFound);
  return s;
}

function pushEvent(session, event) {
  session.queue.push(event);
  const wake = session.wake;
  session.wake = null;
  wake?.();
}

function lookupVar(vars, name) {
  let v = vars;
  for (const key of name.split(".")) {
    if (v === null || typeof v !== "object" || !(key in v)) return undefined;
    v = v[key];
  }
  return v;
}

function substitute(value, vars) {
  if (typeof value === "string") {
    return value.replace(/\$\{([\w.]+)\}/g, (m, k) => {
      const v = lookupVar(vars, k);
      if (v === undefined) return m;
      return typeof v === "string" ? v : JSON.stringify(v);
    });
  }
  if (Array.isArray(value)) return value.map((v) => substitute(v, vars));
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, substitute(v, vars)]));
  }
  return value;
}

async function callback(session, spec, vars, signal) {
  const base = session.metadata?.serverUrl ?? "";
  let url = base.replace(/\/+$/, "") + substitute(spec.path, vars);
  if (spec.query) url += `?${new URLSearchParams(substitute(spec.query, vars))}`;
  const method = spec.method || "POST";
  let body;
  let headers = { "Content-Type": "application/json", ...(spec.headers ?? {}) };
  if (spec.multipart) {
    const mp = substitute(spec.multipart, vars);
    const form = new FormData();
    if (mp.data !== undefined) {
      const text = typeof mp.data === "string" ? mp.data : JSON.stringify(mp.data);
      if (mp.dataAsFile) form.append("data", new Blob([text], { type: "application/json" }), "data.json");
      else form.append("data", text);
    }
    for (const f of mp.files ?? []) {
      const bytes = f.base64 !== undefined ? Buffer.from(f.base64, "base64") : Buffer.from(f.text ?? "");
      form.append(f.name ?? "files", new Blob([bytes], { type: f.contentType ?? "image/png" }), f.filename ?? "");
    }
    body = form;
    headers = { ...(spec.headers ?? {}) };  // fetch writes the multipart type and boundary
  } else if (spec.body !== undefined) {
    body = JSON.stringify(substitute(spec.body, vars));
  }
  try {
    const res = await fetch(url, { method, body, headers, signal });
    const text = await res.text();
    if (spec.saveAs) {
      try {
        vars[spec.saveAs] = JSON.parse(text);
      } catch {
        vars[spec.saveAs] = text;
      }
    }
    record("callback", { url, method, status: res.status, body: text });
  } catch (err) {
    record("callback", { url, method, error: String(err) });
  }
}

function scriptFor(testFile) {
  const executions = scenario.executions ?? {};
  const base = path.basename(testFile).replace(/\.zelta$/, "");
  for (const key of [testFile, base, "default"]) {
    if (key in executions) return nextOf(`exec:${key}`, executions[key]) ?? {};
  }
  return {};
}

// ---- debug mode ----------------------------------------------------------------------------

// One state per session id: whether StartDebug switched debugging on, the armed breakpoints, a
// pause asked for the next debug point, the queued debug events, and the paused step's release.
const debugStates = new Map();

function debugState(id) {
  let d = debugStates.get(id);
  if (!d) {
    d = { on: false, breakpoints: new Set(), pauseNext: false, queue: [], wake: null, resume: null };
    debugStates.set(id, d);
  }
  return d;
}

function pushDebugEvent(d, event) {
  d.queue.push(event);
  const wake = d.wake;
  d.wake = null;
  wake?.();
}

// A script step {debugPoint: id}: with debugging on, pauses when the step is an armed breakpoint
// or a pause was asked for, until an action that continues the run.
async function debugPoint(session, stepId, signal) {
  const d = debugState(session.id);
  if (!d.on) return;
  const key = String(stepId);
  if (!d.breakpoints.has(key) && !d.pauseNext) return;
  const reason = d.breakpoints.has(key) ? "breakpoint" : "pause";
  d.pauseNext = false;
  record("debug", { paused: Number(stepId), reason });
  await new Promise((resolve, reject) => {
    d.resume = resolve;
    pushDebugEvent(d, create(schema("DebugEvent"), { kind: 1, stepId: BigInt(stepId),
      pauseReason: reason }));
    signal?.addEventListener("abort", () => reject(signal.reason));
  });
  d.resume = null;
}

// A script step {debugPause: {stepId, force?, reason?}}: pauses at an armed breakpoint (or
// always with force) and tells how the pause ended: "passed", "continue" or "restart".
async function debugPause(session, spec, signal) {
  const d = debugState(session.id);
  const stepId = String(spec.stepId);
  if (!spec.force && !d.breakpoints.has(stepId)) return "passed";
  record("pause", { sessionId: session.id, stepId });
  const resumed = new Promise((resolve, reject) => {
    d.resume = resolve;
    signal?.addEventListener("abort", () => reject(signal.reason));
  });
  pushDebugEvent(d, fromJson(schema("DebugEvent"), {
    kind: "KIND_PAUSED", stepId, pauseReason: spec.reason ?? "breakpoint",
  }, { registry }));
  const outcome = await resumed;
  d.resume = null;
  return outcome;
}

async function execute(req, ctx) {
  const session = sessionOf(req.sessionId);
  const file = path.resolve(session.worktree, req.testFile);
  if (!file.startsWith(session.worktree + path.sep) || !fs.existsSync(file)) {
    throw new ConnectError(`test file not found: ${req.testFile}`, Code.NotFound);
  }
  const script = scriptFor(req.testFile);
  const vars = { sessionId: session.id, worktreePath: session.worktree, testFile: req.testFile };
  const started = Date.now();
  let ticks = 0;
  let completed = false;
  const EventSchema = schema("ExecutionEvent");
  for (const step of script.events ?? []) {
    if (step.delayMs) await sleep(step.delayMs, ctx.signal);
    if (step.sleepMs !== undefined) {
      await sleep(step.sleepMs, ctx.signal);
    } else if (step.exit !== undefined) {
      exitNow(step.exit, "execution script");
    } else if (step.hang) {
      await forever(ctx.signal);
    } else if (step.waitDelivered) {
      while (session.queue.length > 0) await sleep(5, ctx.signal);
    } else if (step.cutStream) {
      pushEvent(session, { cut: step.cutStream });
    } else if (step.debugPause) {
      const outcome = await debugPause(session, step.debugPause, ctx.signal);
      if (outcome === "restart") {
        return fromJson(schema("ExecuteSessionResponse"), { status: "EXECUTION_STATUS_FAILED", testFile: req.testFile }, { registry });
      }
    } else if (step.callback) {
      await callback(session, step.callback, vars, ctx.signal);
    } else if (step.debugPoint !== undefined) {
      await debugPoint(session, step.debugPoint, ctx.signal);
    } else {
      const { delayMs, ...json } = step;
      const event = fromJson(EventSchema, substitute(json, vars), { registry });
      if (!json.sessionId) event.sessionId = session.id;
      if (!("timestamp" in json)) event.timestamp = timestampFromDate(new Date());
      if (event.type === 4) completed = true;
      else ticks++;
      pushEvent(session, event);
    }
  }
  if (!completed && script.autoComplete !== false) {
    pushEvent(session, create(EventSchema, {
      type: 4, sessionId: session.id, timestamp: timestampFromDate(new Date()),
    }));
  }
  if (script.error) throw connectError(script.error);
  const result = fromJson(schema("ExecuteSessionResponse"), script.result ?? {}, { registry });
  if (!script.result?.status) result.status = 3;
  if (!script.result?.durationMs) result.durationMs = BigInt(Date.now() - started);
  if (!script.result?.tickCount) result.tickCount = ticks;
  if (!script.result?.testFile) result.testFile = req.testFile;
  return result;
}

async function* streamEvents(req, ctx) {
  const session = sessionOf(req.sessionId);
  for (;;) {
    while (session.queue.length > 0) {
      const event = session.queue.shift();
      if (event.cut) throw connectError({ code: "unavailable", message: "stream cut", ...event.cut });
      yield event;
      if (event.type === 4) return;
    }
    await new Promise((resolve, reject) => {
      session.wake = resolve;
      ctx.signal.addEventListener("abort", () => reject(ctx.signal.reason));
    });
  }
}

function calledStepGroups(steps, out = new Set()) {
  for (const step of Array.isArray(steps) ? steps : []) {
    if (step && Number.isInteger(step.stepGroupId)) out.add(step.stepGroupId);
    calledStepGroups(step?.testCaseSteps, out);
    calledStepGroups(step?.iterationChildSteps, out);
  }
  return out;
}

function countSteps(payload) {
  if (Array.isArray(payload?.testSteps)) return payload.testSteps.length;
  if (Array.isArray(payload?.steps)) return payload.steps.length;
  return 0;
}

let healthChecks = 0;
const defaults = {
  "BTAgentHealthService.Check": () => {
    healthChecks++;
    const h = scenario.health ?? {};
    const notYet = h.servingAfterChecks !== undefined && healthChecks <= h.servingAfterChecks;
    const status = notYet ? "SERVING_STATUS_NOT_SERVING" : h.status ?? "SERVING_STATUS_SERVING";
    return fromJson(schema("HealthCheckResponse"), {
      status, version: scenario.version ?? "0.0.0-fake", activeSessions: sessions.size,
    }, { registry });
  },
  "BTAgentSessionService.CreateSession": (req) => {
    if (!req.projectDir || !fs.existsSync(req.projectDir)) {
      throw new ConnectError(`project dir does not exist: ${req.projectDir}`, Code.InvalidArgument);
    }
    const id = `session-${nextSession++}`;
    const worktree = path.join(req.worktreeBaseDir || req.projectDir, "worktrees", id);
    fs.mkdirSync(path.join(worktree, "tests"), { recursive: true });
    sessions.set(id, { id, worktree, metadata: req.executionMetadata, queue: [], wake: null });
    return { sessionId: id, worktreePath: worktree };
  },
  "BTAgentSessionService.DestroySession": (req) => {
    const session = sessions.get(req.sessionId);
    if (!session) return { destroyed: false };
    sessions.delete(req.sessionId);
    fs.rmSync(session.worktree, { recursive: true, force: true });
    return { destroyed: true };
  },
  "BTAgentSessionService.ImportTestCase": (req) => {
    const session = sessionOf(req.sessionId);
    let payload;
    try {
      payload = JSON.parse(req.payloadJson);
      if (req.bundlesJson !== undefined) JSON.parse(req.bundlesJson);
    } catch (err) {
      throw new ConnectError(`invalid payload: ${err.message}`, Code.InvalidArgument);
    }
    const stepGroup = req.type === 2;
    const name = `${stepGroup ? "stepgroup-" : ""}${req.id}.zelta`;
    const file = path.join(session.worktree, "tests", name);
    const kind = stepGroup ? "step group" : "test case";
    fs.writeFileSync(file, `# zelta ${kind} ${req.id}\n${JSON.stringify(payload, null, 2)}\n`);
    if (!stepGroup && scenario.importPlacesStepGroups) {
      for (const group of calledStepGroups(payload.steps ?? payload.testSteps ?? [])) {
        const groupFile = path.join(session.worktree, "tests", `stepgroup-${group}.zelta`);
        fs.writeFileSync(groupFile, `# zelta step group ${group} (with test case ${req.id})\n`);
      }
    }
    return { file, steps: countSteps(payload) };
  },
  "BTAgentSessionService.ExecuteSession": execute,
  "BTAgentSessionService.GetArtifact": (req) => {
    const typeName = (t) => (typeof t === "number" ? t : registry.getEnum("btagent.ArtifactContentType").values.find((v) => v.name === t)?.number);
    const posName = (p) => (typeof p === "number" ? p : registry.getEnum("btagent.ScreenshotPosition").values.find((v) => v.name === p)?.number);
    const hit = (scenario.artifacts ?? []).find((a) =>
      a.stepId === req.stepId && typeName(a.artifactType ?? 1) === req.artifactType &&
      (a.position === undefined || posName(a.position) === req.position) &&
      (a.datasetIndex === undefined || a.datasetIndex === req.datasetIndex) &&
      (a.executionIndex === undefined || a.executionIndex === req.executionIndex));
    if (!hit) return { hasData: false };
    if (hit.hasData === false) return { hasData: false };
    const out = { hasData: true };
    if (hit.base64Data !== undefined) out.base64Data = hit.base64Data;
    if (hit.text !== undefined) out.base64Data = Buffer.from(hit.text).toString("base64");
    if (hit.mimeType !== undefined) out.mimeType = hit.mimeType;
    return out;
  },
  "BTAgentSessionService.GetDeviceCapabilities": () =>
    fromJson(schema("GetDeviceCapabilitiesResponse"),
      scenario.deviceCapabilities ?? { capabilities: { platformName: "Android" } }, { registry }),
  "BTAgentSessionService.GetMobileSessionInfo": () =>
    fromJson(schema("GetMobileSessionInfoResponse"), scenario.mobileSessionInfo ?? {}, { registry }),
  "BTAgentSessionService.InvokeHook": async (req) => {
    if (scenario.hookFetchJunit && req.junitFetchUrl) {
      try {
        const res = await fetch(req.junitFetchUrl);
        record("callback", {
          url: req.junitFetchUrl, method: "GET", status: res.status,
          contentType: res.headers.get("content-type"), body: await res.text(),
        });
      } catch (err) {
        record("callback", { url: req.junitFetchUrl, method: "GET", error: String(err) });
      }
    }
    return fromJson(schema("InvokeHookResponse"), scenario.hookReply ?? { success: true }, { registry });
  },
  "BTAgentEventService.StreamExecutionProgress": streamEvents,
  "BTAgentDebugService.StartDebug": (req) => {
    const d = debugState(req.sessionId);
    d.on = true;
    d.breakpoints = new Set((req.breakpoints ?? []).map(String));
    return { ok: true };
  },
  "BTAgentDebugService.StreamDebugEvents": async function* (req, ctx) {
    for (const e of scenario.debugEvents ?? []) yield fromJson(schema("DebugEvent"), e, { registry });
    const d = debugState(req.sessionId);
    for (;;) {
      while (d.queue.length > 0) yield d.queue.shift();
      await new Promise((resolve, reject) => {
        d.wake = resolve;
        ctx.signal.addEventListener("abort", () => reject(ctx.signal.reason));
      });
    }
  },
  "BTAgentDebugService.Control": (req) => {
    const d = debugState(req.sessionId);
    const action = req.action;
    const release = (outcome) => {
      const r = d.resume;
      d.resume = null;
      r?.(outcome);
    };
    if (action === 9) {
      if (req.stepId) {
        if (req.definition === "remove") d.breakpoints.delete(String(req.stepId));
        else d.breakpoints.add(String(req.stepId));
      }
    } else if (action === 10) {
      d.pauseNext = true;
    } else if (action === 3) {
      d.pauseNext = true;
      release("continue");
    } else if (action === 12) {
      release("restart");
    } else if ((action >= 1 && action <= 8) || action === 13) {
      if (action === 13) d.breakpoints.clear();
      release("continue");
    }
    return { ok: true };
  },
  "BTAgentScreencastService.StreamFrames": async function* (req, ctx) {
    const f = scenario.frames ?? {};
    const list = (f.list ?? []).map((x) =>
      typeof x === "string" ? x : Buffer.from(x.text ?? "").toString("base64"));
    do {
      for (const base64Data of list) {
        yield { base64Data };
        if (f.intervalMs) await sleep(f.intervalMs, ctx.signal);
      }
    } while (f.repeat && list.length > 0);
    if (f.hold) await forever(ctx.signal);
  },
};

// Every procedure of the five services: record, apply the scenario's override, else the default.
function implement(service) {
  const shortName = service.typeName.replace(/^btagent\./, "");
  const impl = {};
  for (const method of service.methods) {
    const key = `${shortName}.${method.name}`;
    const serve = async (req, ctx) => {
      record("rpc", { service: shortName, method: method.name, request: toJson(method.input, req, { registry }) });
      const override = nextOf(`method:${key}`, scenario.methods?.[method.name]);
      if (override?.delayMs) await sleep(override.delayMs, ctx.signal);
      if (override?.exit !== undefined) exitNow(override.exit, key);
      if (override?.hang) await forever(ctx.signal);
      if (override?.error) throw connectError(override.error);
      if (override?.reply !== undefined) return { reply: fromJson(method.output, override.reply, { registry }) };
      const fallback = defaults[key];
      if (!fallback) throw new ConnectError(`${key} is not implemented by the fake`, Code.Unimplemented);
      return { fallback };
    };
    if (method.methodKind === "server_streaming") {
      impl[method.localName] = async function* (req, ctx) {
        const r = await serve(req, ctx);
        if (r.reply) {
          yield r.reply;
          return;
        }
        yield* r.fallback(req, ctx);
      };
    } else {
      impl[method.localName] = async (req, ctx) => {
        const r = await serve(req, ctx);
        return r.reply ?? (await r.fallback(req, ctx));
      };
    }
  }
  return impl;
}

const routes = (router) => {
  for (const name of ["Session", "Health", "Event", "Debug", "Screencast"]) {
    const service = registry.getService(`btagent.BTAgent${name}Service`);
    router.service(service, implement(service));
  }
};

// ---- plain HTTP API -------------------------------------------------------------------------

const deviceSessions = new Map();
let nextDeviceSession = 1;

function readBody(req, limit = 8 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error("body too large"));
        req.destroy();
      } else chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function sendJson(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
}

async function serveHttpApi(req, res) {
  const url = new URL(req.url, "http://fake");
  const body = await readBody(req).catch(() => null);
  if (body === null) return sendJson(res, 413, { error: "body too large" });
  record("http", { method: req.method, path: url.pathname, query: url.search, body });
  let json = null;
  try {
    json = body ? JSON.parse(body) : null;
  } catch {
    if (req.method === "POST") return sendJson(res, 400, { error: "invalid JSON" });
  }
  if (url.pathname === "/v1/device-sessions" && req.method === "POST") {
    if (!json?.serverUrl) return sendJson(res, 400, { error: "serverUrl required" });
    const id = `device-session-${nextDeviceSession++}`;
    const appiumSessionId = `appium-${id}`;
    deviceSessions.set(id, { serverUrl: json.serverUrl, capabilities: json.capabilities ?? {} });
    return sendJson(res, 201, { sessionId: id, appiumSessionId });
  }
  const del = /^\/v1\/device-sessions\/([^/]+)$/.exec(url.pathname);
  if (del && req.method === "DELETE") {
    const known = deviceSessions.delete(decodeURIComponent(del[1]));
    return sendJson(res, known ? 200 : 404, known ? { deleted: true } : { error: "unknown session" });
  }
  for (const prefix of ["/v1/page-context/", "/agent/api/v2/session_actions/", "/agent/api/v1/mobile_ai/"]) {
    if (url.pathname.startsWith(prefix)) {
      for (const [name, value] of Object.entries(scenario.apiReplyHeaders ?? {})) res.setHeader(name, value);
      return sendJson(res, 200, { fake: true, method: req.method, path: url.pathname, query: url.search, body: json });
    }
  }
  sendJson(res, 404, { error: "not found" });
}

// ---- listeners ------------------------------------------------------------------------------

// The scenario's detached programs. Started only by a runner that came up: one that exits on a
// taken port is started again by the agent, and programs of the lost start would be extra ones
// that a test of what the agent ends could not tell from this start's.
function startDetached() {
  const detached = [];
  for (let i = 0; i < (scenario.detached?.count ?? 0); i++) {
    const child = spawn("sleep", ["300"], { detached: true, stdio: "ignore" });
    child.unref();
    detached.push(child.pid);
  }
  if (detached.length > 0) record("detached", { pid: process.pid, detached });
}

async function listen(server, port, host) {
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
}

if (scenario.listen !== false) {
  if (scenario.startDelayMs) await sleep(scenario.startDelayMs);
  while (scenario.listenWhen && !fs.existsSync(scenario.listenWhen)) await sleep(10);
  const host = env.HOST || "127.0.0.1";
  const rpc = http.createServer(connectNodeAdapter({ routes }));
  const api = http.createServer((req, res) => {
    serveHttpApi(req, res).catch((err) => sendJson(res, 500, { error: String(err) }));
  });
  try {
    if (scenario.portTakenStarts) {
      const counter = `${env.FAKE_BTRUNNER_SCENARIO}.starts`;
      const starts = fs.existsSync(counter) ? Number(fs.readFileSync(counter, "utf8")) : 0;
      fs.writeFileSync(counter, String(starts + 1));
      if (starts < scenario.portTakenStarts) {
        const taken = scenario.portTaken === "http" ? env.PORT : env.GRPC_PORT;
        throw new Error(`listen EADDRINUSE: address already in use ${host}:${taken}`);
      }
    }
    await listen(rpc, Number(env.GRPC_PORT), host);
    await listen(api, Number(env.PORT), host);
  } catch (err) {
    process.stderr.write(`fake BT Runner cannot listen: ${err.message}\n`);
    exitNow(1, "listen");
  }
  startDetached();
  process.stdout.write(`fake BT Runner listening grpc=${env.GRPC_PORT} http=${env.PORT}\n`);
} else {
  startDetached();
  // Stay up without serving anything.
  setInterval(() => {}, 1 << 30);
}
