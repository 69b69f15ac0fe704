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
import { follow, openDebugger, parseArgs, PAUSED, RUNNING } from "../../node/debugger-api.mjs";

const { api, Events, Notifications } = openDebugger(parseArgs(process.argv));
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
