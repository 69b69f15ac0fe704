// Fake cloud web application for tests. Plain node:http / node:https, no dependencies.
//
// Start:  node server.mjs [--host 127.0.0.1] [--cert FILE --key FILE]
//         (or FAKE_WEBAPP_CERT / FAKE_WEBAPP_KEY in the environment for the HTTPS listener)
// The first stdout line is JSON: {"http": <port>, "https": <port or null>}. Both listeners serve
// the same routes, request log and storage. The process exits when its stdin closes, so a test
// that dies never leaves it behind (when stdin is a pipe).
//
// Admin API (on either listener):
//   POST   /__admin/routes    {method?, path, match?: "exact"|"prefix"|"regex", status?, body?,
//                             bodyBase64?, headers?, delayMs?, times?, close?, passThrough?}
//                             -> {"id": n}
//          The newest matching route wins; `times` > 0 retires it after that many uses; `close`
//          drops the connection without a reply; a non-string `body` is sent as JSON;
//          `passThrough` only delays the request by delayMs and then serves it as if the route
//          did not exist (a slow storage that still stores, a slow minting call).
//   DELETE /__admin/routes    forget every route
//   GET    /__admin/requests  the log: [{seq, scheme, method, path, query, target, headers:
//                             [[name, value], ...] in arrival order, body (text or null when not
//                             UTF-8), bodyBase64, bodySize, bodySha256, truncated}]
//   DELETE /__admin/requests  clear the log
//   POST   /__admin/reset     routes, log and storage cleared
//   GET    /__admin/storage   [{key, size, contentType}]
//   GET    /__admin/storage/<key>  the object's bytes (404 when missing), not logged
// Presigned storage: PUT /storage/<key> keeps the object (query ignored, 200), GET returns it
// with its content type and an ETag (quoted, from its bytes; "If-None-Match" with that ETag
// answers 304) (404 when missing). Declared routes take precedence, which is how tests
// inject storage faults.
// Presigned minting, also behind declared routes: every minted URL carries a fresh
// "X-Signature=<n>" query, so a test sees whether a URL was reused.
//   GET  /api/agents/test_step_results/page_upload_presigned_url?pageNumber=&runId=&testCaseResultId=
//        -> {"url": <origin>/storage/step-results/<testCaseResultId>/page-<pageNumber>.json.gz?...,
//            "expiryEpoch": now + 3600 (seconds)}
//   POST /api/agents/presigned-url  [{"path": p}, ...] -> [{"path": p, "preSignedUrl":
//        <origin>/storage/<p>?...}, ...]
// Healing and AI endpoints of the runner callbacks, also behind declared routes:
//   POST /api/agents/agentic-test/generation/generate  (multipart: "data" JSON part, optional
//        "files") -> for "auto-heal-by-context" and "velaro-learn-test-step" a healed locator
//        {output: {primaryLocator: {type: "css", value: "#healed-<elementId or stepId>"},
//        outcome: "HEALED", confidenceData: {confidenceScore: 87, ...}}}; for
//        "computer-use-heal" {output: {action: "left_click", coordinate: [w/2, h/2]}}; any other
//        action {action, received: <data>, files: [{name, filename, size}]}
//   GET  /api/agents/auto-heal/context/<id>       -> recorder screenshots of the element
//   GET  /api/agents/ui-identifiers/screenshots/<id> -> the same two addresses
//   POST /api/agents/codenav/generate-locators     -> {locators: [...], applicationType}
//   POST /api/agents/agentic-test/v1/failure-analysis/<id>/validate -> {analysisId, match: true}
// Held replies, for tests of streaming: the reply's header and first bytes go out at once, the
// rest waits until the test releases it.
//   POST /__admin/streams          {method?, path, status?, headers?, first?} -> {"id": n}; the
//                                  next request for that path (exact match) is held
//   POST /__admin/streams/release  {path, rest?} sends `rest` and ends the held replies of that
//                                  path -> {"released": <count>}
// The machine agent's routes, a stateful scenario behind declared routes (which is how tests
// inject 401, 404, 5xx and delays):
//   POST   /__admin/client    merge a scenario: {autoRegisterKeys: [..], activationKeys: [..],
//                             agents: [{uuid, token}], settings: {heartbeat reply},
//                             streaming: {gatewayUrl, expiresInSeconds}, upgrade: {details reply},
//                             certificate: {certificateBase64, keyBase64} (inline) or
//                             {presignedBase64} (kept in storage, the address answered)}
//   GET    /__admin/client    {agents, registrations, heartbeats: [bodies], stops: [bodies],
//                             upgradeStatuses, devices, logBundles, certificateCalls, polls}
//   POST   /__admin/client/environments  {items: [JSON text, ...], headers: {name: value}}
//                             queues one batch; the next poll answers it once, with the headers
//   DELETE /__admin/client/agents/<uuid>  the web application forgets the agent (404 after)
//   POST   /api/v1/agent_auto_register, PUT /api/agents/activate: the bearer must be a known key
//          (else 401); a new agent {uniqueId: "agent-<n>", jwtApiKey: "token-<n>"}
//   Agent calls (heartbeat, poll, streaming token, upgrade details/status, devices, log addresses
//   and notices, execution-log address): 404 for an unknown agent, 401 for another bearer.
//   GET /api/agents/certificate (no credentials), PUT .../stop_environment, POST
//   /api/agents/reportAgentLogs (multipart "file" kept as storage "agent-logs/<agentId>.zip"),
//   POST /api/agents/webdriver-settings ({"received": <body>}), HEAD / (200).
// Anything else unmatched answers 404 {"error": "no route"}.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const kLogBodyLimit = 1 << 20;         // bytes of a body kept in the request log
const kMaxBody = 512 * 1024 * 1024;    // refuse bodies beyond this (the fake is not a sink)

function parseArgs(argv) {
  const opts = {
    host: '127.0.0.1',
    cert: process.env.FAKE_WEBAPP_CERT || '',
    key: process.env.FAKE_WEBAPP_KEY || '',
  };
  for (let i = 0; i < argv.length; i++) {
    const [name, inline] = argv[i].split(/=(.*)/s, 2);
    const value = () => (inline !== undefined ? inline : argv[++i]);
    switch (name) {
      case '--host': opts.host = value(); break;
      case '--cert': opts.cert = value(); break;
      case '--key': opts.key = value(); break;
      default:
        process.stderr.write(`fake-webapp: unknown argument ${argv[i]}\n`);
        process.exit(2);
    }
  }
  return opts;
}

const state = {
  routes: [],   // newest last; searched from the end
  nextRouteId: 1,
  requests: [],
  nextSeq: 1,
  storage: new Map(),  // key -> {data: Buffer, contentType}
  nextSignature: 1,
  streams: [],  // held-reply declarations: {id, method, path, status, headers, first, held: []}
  nextStreamId: 1,
  client: newClientState(),
};

function newClientState() {
  return {
    autoRegisterKeys: new Set(),
    activationKeys: new Set(),
    agents: new Map(),  // uuid -> token
    nextAgent: 1,
    nextStreamToken: 1,
    settings: {},
    streaming: { gatewayUrl: '', expiresInSeconds: 300 },
    upgrade: { upgradeAvailable: false },
    certificate: null,
    queue: [],  // [{items: [text], headers}]
    registrations: 0,
    certificateCalls: 0,
    polls: 0,
    heartbeats: [],
    stops: [],
    upgradeStatuses: [],
    devices: [],
    logBundles: [],
  };
}

function compileRoute(spec) {
  if (typeof spec.path !== 'string' || spec.path === '') throw new Error('route needs a path');
  const match = spec.match || 'exact';
  let test;
  if (match === 'exact') test = (p) => p === spec.path;
  else if (match === 'prefix') test = (p) => p.startsWith(spec.path);
  else if (match === 'regex') {
    const re = new RegExp(spec.path);
    test = (p) => re.test(p);
  } else throw new Error(`unknown match ${match}`);
  let body = Buffer.alloc(0);
  const headers = { ...(spec.headers || {}) };
  if (spec.bodyBase64 !== undefined) {
    body = Buffer.from(spec.bodyBase64, 'base64');
  } else if (typeof spec.body === 'string') {
    body = Buffer.from(spec.body, 'utf8');
  } else if (spec.body !== undefined && spec.body !== null) {
    body = Buffer.from(JSON.stringify(spec.body), 'utf8');
    if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) {
      headers['Content-Type'] = 'application/json';
    }
  }
  return {
    id: state.nextRouteId++,
    method: spec.method ? String(spec.method).toUpperCase() : '',
    test,
    status: spec.status || 200,
    headers,
    body,
    delayMs: spec.delayMs || 0,
    remaining: spec.times > 0 ? spec.times : Infinity,
    close: !!spec.close,
    passThrough: !!spec.passThrough,
  };
}

function findRoute(method, path) {
  for (let i = state.routes.length - 1; i >= 0; i--) {
    const r = state.routes[i];
    if (r.remaining <= 0) continue;
    if (r.method && r.method !== method) continue;
    if (!r.test(path)) continue;
    r.remaining--;
    return r;
  }
  return null;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > kMaxBody) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function utf8OrNull(buf) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(buf);
  } catch {
    return null;
  }
}

function logRequest(scheme, req, url, body) {
  const kept = body.length > kLogBodyLimit ? body.subarray(0, kLogBodyLimit) : body;
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  }
  state.requests.push({
    seq: state.nextSeq++,
    scheme,
    method: req.method,
    path: url.pathname,
    query: url.search.startsWith('?') ? url.search.slice(1) : '',
    target: req.url,
    headers,
    body: utf8OrNull(kept),
    bodyBase64: kept.toString('base64'),
    bodySize: body.length,
    bodySha256: crypto.createHash('sha256').update(body).digest('hex'),
    truncated: body.length > kLogBodyLimit,
  });
}

function sendJSON(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
  res.end(body);
}

function handleAdmin(req, res, path, body) {
  if (req.method === 'GET' && path.startsWith('/__admin/storage/')) {
    const obj = state.storage.get(decodeURIComponent(path.slice('/__admin/storage/'.length)));
    if (!obj) return sendJSON(res, 404, { error: 'no such object' });
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': obj.data.length });
    return res.end(obj.data);
  }
  if (req.method === 'DELETE' && path.startsWith('/__admin/client/agents/')) {
    const uuid = decodeURIComponent(path.slice('/__admin/client/agents/'.length));
    return sendJSON(res, 200, { deleted: state.client.agents.delete(uuid) });
  }
  const key = `${req.method} ${path}`;
  switch (key) {
    case 'POST /__admin/routes': {
      let spec;
      try {
        spec = JSON.parse(body.toString('utf8'));
        const route = compileRoute(spec);
        state.routes.push(route);
        return sendJSON(res, 200, { id: route.id });
      } catch (e) {
        return sendJSON(res, 400, { error: String(e.message || e) });
      }
    }
    case 'DELETE /__admin/routes':
      state.routes = [];
      return sendJSON(res, 200, {});
    case 'GET /__admin/requests':
      return sendJSON(res, 200, state.requests);
    case 'DELETE /__admin/requests':
      state.requests = [];
      return sendJSON(res, 200, {});
    case 'POST /__admin/streams': {
      try {
        const spec = JSON.parse(body.toString('utf8'));
        if (typeof spec.path !== 'string' || spec.path === '') throw new Error('stream needs a path');
        const stream = {
          id: state.nextStreamId++,
          method: spec.method ? String(spec.method).toUpperCase() : '',
          path: spec.path,
          status: spec.status || 200,
          headers: { ...(spec.headers || {}) },
          first: Buffer.from(spec.first || '', 'utf8'),
          held: [],
          used: false,
        };
        state.streams.push(stream);
        return sendJSON(res, 200, { id: stream.id });
      } catch (e) {
        return sendJSON(res, 400, { error: String(e.message || e) });
      }
    }
    case 'POST /__admin/streams/release': {
      let spec;
      try {
        spec = JSON.parse(body.toString('utf8'));
      } catch (e) {
        return sendJSON(res, 400, { error: String(e.message || e) });
      }
      let released = 0;
      for (const s of state.streams) {
        if (s.path !== spec.path) continue;
        for (const held of s.held) {
          if (!held.destroyed) held.end(Buffer.from(spec.rest || '', 'utf8'));
          released++;
        }
        s.held = [];
      }
      return sendJSON(res, 200, { released });
    }
    case 'POST /__admin/client': {
      let spec;
      try {
        spec = JSON.parse(body.toString('utf8'));
      } catch (e) {
        return sendJSON(res, 400, { error: String(e.message || e) });
      }
      const c = state.client;
      for (const k of spec.autoRegisterKeys || []) c.autoRegisterKeys.add(k);
      for (const k of spec.activationKeys || []) c.activationKeys.add(k);
      for (const a of spec.agents || []) c.agents.set(a.uuid, a.token);
      if (spec.settings) c.settings = spec.settings;
      if (spec.streaming) c.streaming = { ...c.streaming, ...spec.streaming };
      if (spec.upgrade) c.upgrade = spec.upgrade;
      if (spec.certificate !== undefined) c.certificate = spec.certificate;
      return sendJSON(res, 200, {});
    }
    case 'GET /__admin/client': {
      const c = state.client;
      return sendJSON(res, 200, {
        agents: [...c.agents.entries()].map(([uuid, token]) => ({ uuid, token })),
        registrations: c.registrations,
        certificateCalls: c.certificateCalls,
        polls: c.polls,
        heartbeats: c.heartbeats,
        stops: c.stops,
        upgradeStatuses: c.upgradeStatuses,
        devices: c.devices,
        logBundles: c.logBundles,
      });
    }
    case 'POST /__admin/client/environments': {
      let spec;
      try {
        spec = JSON.parse(body.toString('utf8'));
        if (!Array.isArray(spec.items) || spec.items.some((x) => typeof x !== 'string')) {
          throw new Error('items must be JSON texts');
        }
      } catch (e) {
        return sendJSON(res, 400, { error: String(e.message || e) });
      }
      state.client.queue.push({ items: spec.items, headers: spec.headers || {} });
      return sendJSON(res, 200, {});
    }
    case 'POST /__admin/reset':
      state.client = newClientState();
      for (const s of state.streams) for (const held of s.held) held.destroy();
      state.streams = [];
      state.routes = [];
      state.requests = [];
      state.storage.clear();
      return sendJSON(res, 200, {});
    case 'GET /__admin/storage':
      return sendJSON(res, 200, [...state.storage.entries()].map(([k, v]) => ({
        key: k, size: v.data.length, contentType: v.contentType,
      })));
    default:
      return sendJSON(res, 404, { error: `unknown admin call ${key}` });
  }
}

function handleStorage(req, res, path, body) {
  const key = decodeURIComponent(path.slice('/storage/'.length));
  if (req.method === 'PUT') {
    state.storage.set(key, { data: body, contentType: req.headers['content-type'] || '' });
    res.writeHead(200, { 'Content-Length': 0 });
    return res.end();
  }
  if (req.method === 'GET' || req.method === 'HEAD') {
    const obj = state.storage.get(key);
    if (!obj) return sendJSON(res, 404, { error: 'no such object' });
    // Storage names each version of an object by an ETag (quoted, as stores send it) and
    // answers a conditional GET for the version the caller holds with 304.
    const etag = `"${crypto.createHash('sha256').update(obj.data).digest('hex').slice(0, 32)}"`;
    if (req.headers['if-none-match'] === etag) {
      res.writeHead(304, { ETag: etag });
      return res.end();
    }
    const headers = { 'Content-Length': obj.data.length, ETag: etag };
    if (obj.contentType) headers['Content-Type'] = obj.contentType;
    res.writeHead(200, headers);
    return res.end(req.method === 'HEAD' ? undefined : obj.data);
  }
  return sendJSON(res, 405, { error: 'method not allowed' });
}

function signedStorageURL(scheme, req, key) {
  const path = key.split('/').map(encodeURIComponent).join('/');
  return `${scheme}://${req.headers.host}/storage/${path}?X-Signature=${state.nextSignature++}`;
}

// The built-in minting routes; false when the request is not one of them.
function handleMinting(scheme, req, res, url, body) {
  if (req.method === 'GET' && url.pathname === '/api/agents/test_step_results/page_upload_presigned_url') {
    const q = url.searchParams;
    const key = `step-results/${q.get('testCaseResultId')}/page-${q.get('pageNumber')}.json.gz`;
    sendJSON(res, 200, {
      url: signedStorageURL(scheme, req, key),
      expiryEpoch: Math.floor(Date.now() / 1000) + 3600,
    });
    return true;
  }
  if (req.method === 'POST' && url.pathname === '/api/agents/presigned-url') {
    let items;
    try {
      items = JSON.parse(body.toString('utf8'));
    } catch {
      sendJSON(res, 400, { error: 'body is not JSON' });
      return true;
    }
    if (!Array.isArray(items)) {
      sendJSON(res, 400, { error: 'body is not a list' });
      return true;
    }
    sendJSON(res, 200, items.map((it) => ({
      path: it.path, preSignedUrl: signedStorageURL(scheme, req, String(it.path)),
    })));
    return true;
  }
  return false;
}

// The parts of a multipart/form-data body: [{name, filename, contentType, data: Buffer}].
function parseMultipart(contentType, body) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) return null;
  const delim = Buffer.from(`--${m[1] || m[2]}`);
  const parts = [];
  let pos = body.indexOf(delim);
  while (pos >= 0) {
    pos += delim.length;
    if (body.subarray(pos, pos + 2).toString() === '--') break;
    pos += 2;  // CRLF after the delimiter
    const headEnd = body.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) return null;
    const head = body.subarray(pos, headEnd).toString('utf8');
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), headEnd + 4);
    if (next < 0) return null;
    const disp = /content-disposition:([^\r\n]*)/i.exec(head)?.[1] || '';
    parts.push({
      name: /\bname="([^"]*)"/.exec(disp)?.[1] ?? '',
      filename: /\bfilename="([^"]*)"/.exec(disp)?.[1],
      contentType: /content-type:\s*([^\r\n]*)/i.exec(head)?.[1] ?? '',
      data: body.subarray(headEnd + 4, next),
    });
    pos = next + 2;
  }
  return parts;
}

// The healing and AI endpoints; false when the request is not one of them.
function handleHealing(scheme, req, res, url, body) {
  const p = url.pathname;
  if (req.method === 'POST' && p === '/api/agents/agentic-test/generation/generate') {
    const parts = parseMultipart(req.headers['content-type'], body);
    const dataPart = parts?.find((x) => x.name === 'data');
    let data;
    try {
      data = JSON.parse(dataPart.data.toString('utf8'));
    } catch {
      sendJSON(res, 400, { error: 'no JSON data part' });
      return true;
    }
    const ctx = data.context || {};
    if (data.action === 'auto-heal-by-context' || data.action === 'velaro-learn-test-step') {
      sendJSON(res, 200, {
        output: {
          primaryLocator: { type: 'css', value: `#healed-${ctx.elementId ?? ctx.failedStepId ?? 'x'}` },
          outcome: 'HEALED',
          confidenceData: { confidenceScore: 87, explanation: 'fake webapp' },
        },
      });
    } else if (data.action === 'computer-use-heal') {
      sendJSON(res, 200, {
        output: {
          action: 'left_click',
          coordinate: [Math.floor((ctx.displayWidthPx || 0) / 2), Math.floor((ctx.displayHeightPx || 0) / 2)],
        },
      });
    } else {
      sendJSON(res, 200, {
        action: data.action ?? null,
        received: data,
        files: (parts || []).filter((x) => x.filename !== undefined)
          .map((x) => ({ name: x.name, filename: x.filename, size: x.data.length })),
      });
    }
    return true;
  }
  let m = /^\/api\/agents\/(auto-heal\/context|ui-identifiers\/screenshots)\/(\d+)$/.exec(p);
  if (req.method === 'GET' && m) {
    const shots = {
      elementScreenshotPresignedUrl: signedStorageURL(scheme, req, `recorder/${m[2]}/page.png`),
      croppedElementScreenshotPresignedUrl: signedStorageURL(scheme, req, `recorder/${m[2]}/element.png`),
    };
    sendJSON(res, 200, m[1] === 'auto-heal/context' ? { recorderScreenshots: shots } : shots);
    return true;
  }
  if (req.method === 'POST' && p === '/api/agents/codenav/generate-locators') {
    let data = {};
    try {
      data = JSON.parse(body.toString('utf8'));
    } catch { /* answered below with what is known */ }
    sendJSON(res, 200, {
      applicationType: data?.applicationType ?? null,
      locators: [{ type: 'css', value: '#chain-1' }, { type: 'xpath', value: '//button[1]' }],
    });
    return true;
  }
  m = /^\/api\/agents\/agentic-test\/v1\/failure-analysis\/([^/]+)\/validate$/.exec(p);
  if (req.method === 'POST' && m) {
    sendJSON(res, 200, { analysisId: decodeURIComponent(m[1]), match: true });
    return true;
  }
  return false;
}

// A declared held reply for this request, used once; false when there is none.
function handleStream(req, res, path) {
  const s = state.streams.find((x) => !x.used && x.path === path && (!x.method || x.method === req.method));
  if (!s) return false;
  s.used = true;
  res.writeHead(s.status, s.headers);  // no length: the body goes out chunked
  res.write(s.first);
  s.held.push(res);
  return true;
}

function bearerOf(req) {
  const auth = req.headers.authorization;
  if (typeof auth !== 'string' || !auth.startsWith('Bearer ')) return null;
  return auth.slice('Bearer '.length);
}

function parseJSONBody(body) {
  try {
    return JSON.parse(body.toString('utf8'));
  } catch {
    return undefined;
  }
}

function sendRaw(res, status, text, headers = {}) {
  const body = Buffer.from(text, 'utf8');
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...headers });
  res.end(body);
}

// The machine agent's routes; false when the request is not one of them.
function handleClient(scheme, req, res, url, body) {
  const c = state.client;
  const p = url.pathname;
  const m = req.method;
  const register = (keys) => {
    const key = bearerOf(req);
    if (key === null || !keys.has(key)) {
      sendJSON(res, 401, { error: 'unknown key' });
      return true;
    }
    let n = c.nextAgent++;
    while (c.agents.has(`agent-${n}`)) n = c.nextAgent++;
    const uuid = `agent-${n}`;
    const token = `token-${n}`;
    c.agents.set(uuid, token);
    c.registrations++;
    sendJSON(res, 200, { uniqueId: uuid, jwtApiKey: token });
    return true;
  };
  if (m === 'POST' && p === '/api/v1/agent_auto_register') return register(c.autoRegisterKeys);
  if (m === 'PUT' && p === '/api/agents/activate') return register(c.activationKeys);
  if (m === 'HEAD' && p === '/') {
    res.writeHead(200, { 'Content-Length': 0 });
    res.end();
    return true;
  }
  if (m === 'GET' && p === '/api/agents/certificate') {
    c.certificateCalls++;
    const cert = c.certificate;
    if (!cert) {
      sendJSON(res, 404, { error: 'no certificate' });
    } else if (cert.presignedBase64 !== undefined) {
      state.storage.set('certs/server.p12', {
        data: Buffer.from(cert.presignedBase64, 'base64'), contentType: 'application/x-pkcs12',
      });
      sendJSON(res, 200, {
        certificatePresignedURL: signedStorageURL(scheme, req, 'certs/server.p12'),
        key: cert.keyBase64 ?? null, httpPort: 8383, httpsPort: 8484,
      });
    } else {
      sendJSON(res, 200, {
        certificate: cert.certificateBase64 ?? null, key: cert.keyBase64 ?? null,
        httpPort: 8383, httpsPort: 8484,
      });
    }
    return true;
  }
  if (m === 'PUT' && p === '/api/agents/environment_results/stop_environment') {
    c.stops.push(parseJSONBody(body) ?? null);
    res.writeHead(200, { 'Content-Length': 0 });
    res.end();
    return true;
  }
  if (m === 'POST' && p === '/api/agents/webdriver-settings') {
    sendRaw(res, 200, `{"received":${body.length ? body.toString('utf8') : 'null'}}`);
    return true;
  }
  if (m === 'POST' && p === '/api/agents/reportAgentLogs') {
    const parts = parseMultipart(req.headers['content-type'], body) || [];
    const file = parts.find((x) => x.name === 'file');
    const agentId = parts.find((x) => x.name === 'agentId')?.data.toString('utf8');
    if (!file || !agentId) {
      sendJSON(res, 400, { error: 'file and agentId required' });
      return true;
    }
    state.storage.set(`agent-logs/${agentId}.zip`, { data: Buffer.from(file.data), contentType: file.contentType });
    c.logBundles.push({ agentId, filename: file.filename, size: file.data.length });
    res.writeHead(200, { 'Content-Length': 0 });
    res.end();
    return true;
  }

  // Calls about one agent: the agent must be known and the bearer its token.
  const seg = '([^/]+)';
  const routes = [
    ['PUT', new RegExp(`^/api/agents/${seg}$`), 'heartbeat'],
    ['GET', new RegExp(`^/api/agents/executions/${seg}$`), 'poll'],
    ['GET', new RegExp(`^/api/agents/${seg}/streaming-token$`), 'token'],
    ['GET', new RegExp(`^/api/agents/upgrade/${seg}/details$`), 'upgrade'],
    ['POST', new RegExp(`^/api/agents/upgrade/${seg}/status$`), 'upgradeStatus'],
    ['POST', new RegExp(`^/api/agents/${seg}/devices$`), 'createDevice'],
    ['PUT', new RegExp(`^/api/agents/${seg}/devices/status$`), 'deviceStatus'],
    ['PUT', new RegExp(`^/api/agents/${seg}/devices/${seg}$`), 'updateDevice'],
    ['GET', new RegExp(`^/api/agents/reports/${seg}/attachments/upload-url$`), 'logURLs'],
    ['POST', new RegExp(`^/api/agents/${seg}/logs/uploaded$`), 'logNotice'],
    ['GET', new RegExp(`^/api/agents/${seg}/environment-results/(-?\\d+)/log-upload-url$`), 'execLogURL'],
  ];
  let hit = null;
  for (const [method, re, name] of routes) {
    if (m !== method) continue;
    const mm = re.exec(p);
    if (mm) {
      hit = { name, args: mm.slice(1).map(decodeURIComponent) };
      break;
    }
  }
  if (!hit) return false;
  const uuid = hit.args[0];
  if (!c.agents.has(uuid)) {
    sendJSON(res, 404, { error: 'agent not found' });
    return true;
  }
  if (bearerOf(req) !== c.agents.get(uuid)) {
    sendJSON(res, 401, { error: 'bad token' });
    return true;
  }
  const ok = () => {
    res.writeHead(200, { 'Content-Length': 0 });
    res.end();
  };
  switch (hit.name) {
    case 'heartbeat':
      c.heartbeats.push(parseJSONBody(body) ?? null);
      sendJSON(res, 200, c.settings);
      break;
    case 'poll': {
      c.polls++;
      // The environments go out as the texts they were queued in: the client must keep them
      // byte for byte.
      const batch = c.queue.shift() || { items: [], headers: {} };
      sendRaw(res, 200, `{"environments":[${batch.items.join(',')}]}`, batch.headers);
      break;
    }
    case 'token':
      sendJSON(res, 200, {
        token: `stream-${c.nextStreamToken++}`, gatewayUrl: c.streaming.gatewayUrl,
        expiresInSeconds: c.streaming.expiresInSeconds,
      });
      break;
    case 'upgrade':
      sendJSON(res, 200, c.upgrade);
      break;
    case 'upgradeStatus':
      c.upgradeStatuses.push(parseJSONBody(body) ?? null);
      ok();
      break;
    case 'createDevice':
    case 'updateDevice':
    case 'deviceStatus':
      c.devices.push({ call: hit.name, udid: hit.args[1] ?? null, body: parseJSONBody(body) ?? null });
      ok();
      break;
    case 'logURLs': {
      const key = `agent-logs/${uuid}/bundle.zip`;
      sendJSON(res, 200, {
        writeAccessUrl: signedStorageURL(scheme, req, key), readAccessUrl: signedStorageURL(scheme, req, key),
      });
      break;
    }
    case 'logNotice':
      c.logBundles.push({ notice: parseJSONBody(body) ?? null });
      ok();
      break;
    case 'execLogURL':
      sendJSON(res, 200, signedStorageURL(scheme, req, `execution-logs/${hit.args[1]}.log`));
      break;
  }
  return true;
}

function reply(req, res, route) {
  const send = () => {
    if (res.destroyed) return;
    if (route.close) {
      req.socket.destroy();
      return;
    }
    const headers = { ...route.headers };
    if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-length')) {
      headers['Content-Length'] = route.body.length;
    }
    res.writeHead(route.status, headers);
    res.end(route.body);
  };
  if (route.delayMs > 0) {
    const timer = setTimeout(send, route.delayMs);
    res.on('close', () => clearTimeout(timer));
  } else {
    send();
  }
}

function makeHandler(scheme) {
  return async (req, res) => {
    const url = new URL(req.url, 'http://fake.invalid');
    const path = url.pathname;
    let body;
    try {
      body = await readBody(req);
    } catch {
      return;  // the connection is gone or the body was refused
    }
    if (path.startsWith('/__admin/')) return handleAdmin(req, res, path, body);
    logRequest(scheme, req, url, body);
    const route = findRoute(req.method, path);
    if (route && !route.passThrough) return reply(req, res, route);
    const serve = () => {
      if (res.destroyed) return;
      if (handleStream(req, res, path)) return;
      if (handleMinting(scheme, req, res, url, body)) return;
      if (handleHealing(scheme, req, res, url, body)) return;
      if (handleClient(scheme, req, res, url, body)) return;
      if (path.startsWith('/storage/') && path.length > '/storage/'.length) {
        return handleStorage(req, res, path, body);
      }
      return sendJSON(res, 404, { error: 'no route' });
    };
    if (route && route.delayMs > 0) {
      const timer = setTimeout(serve, route.delayMs);
      res.on('close', () => clearTimeout(timer));
      return;
    }
    return serve();
  };
}

function listen(server, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const servers = [http.createServer(makeHandler('http'))];
  const ports = { http: await listen(servers[0], opts.host), https: null };
  if (opts.cert || opts.key) {
    const tls = https.createServer(
      { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) }, makeHandler('https'));
    servers.push(tls);
    ports.https = await listen(tls, opts.host);
  }
  process.stdout.write(`${JSON.stringify(ports)}\n`);

  const stop = () => {
    for (const s of servers) {
      s.closeAllConnections?.();
      s.close();
    }
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // A parent that holds our stdin as a pipe ends us by closing it (or by dying).
  if (fs.fstatSync(0).isFIFO()) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

main().catch((e) => {
  process.stderr.write(`fake-webapp: ${e.stack || e}\n`);
  process.exit(1);
});
