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
import { follow, openDebugger, parseArgs, PAUSED, RUNNING }
  from "../../../../testing/node/debugger-api.mjs";

const { api, Events, Notifications } = openDebugger(parseArgs(process.argv));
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
