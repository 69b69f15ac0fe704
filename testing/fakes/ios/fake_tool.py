#!/usr/bin/python3
# A scripted stand-in for the iOS device tool, the image mounter and xcrun. Installed under the
# name of the program it plays (a copy or a link); what it answers comes from the script
# $FAKE_IOS_DIR/script.json:
#
#   {"rules": [{"match": "<glob over '<program> <args>'>", "seq": [<outcome>, ...]}, ...]}
#
# The first rule whose glob matches the program's base name and its arguments (joined by single
# blanks) answers; its n-th call takes the n-th outcome (the last one repeats). An outcome:
#   "out":   list of [stream, text] or {stream: text} written in order ("stdout"/"stderr"); the
#            stream "await" instead waits until the file named by text exists in $FAKE_IOS_DIR
#   "delay": seconds to pause between the pieces of "out"
#   "env":   names of environment variables to print on stdout as NAME=value lines
#   "sleep": seconds to wait before exiting; "hold": true waits until killed
#   "exit":  exit code (0)
#   "act":   a device behaviour, run after "out" (see ACTS below), kept per device in
#            $FAKE_IOS_DIR/device-<udid>.json: {"apps": {bundle: build}, "tunnel": bool,
#            "runner": {"pid", "ready"}}
# Without a matching rule it prints "unknown command" on stderr and exits 2. Every call is
# appended to $FAKE_IOS_DIR/calls.jsonl as {"program", "args", "pid", "path" (its PATH),
# "t" (wall-clock seconds at the process's start)}; a call that ends by itself, and a forward once it listens, add
# {"pid", "t", "event": "exit" | "listening"} to $FAKE_IOS_DIR/events.jsonl (for benchmarks that
# take the fake's own time apart).
import fcntl
import fnmatch
import json
import os
import signal
import sys
import time

RUNNER = "com.facebook.WebDriverAgentRunner.xctrunner"


def process_start():
    """Wall-clock seconds at which this process began (before the interpreter loaded)."""
    try:
        with open("/proc/self/stat") as f:
            ticks = int(f.read().rsplit(")", 1)[1].split()[19])
        with open("/proc/uptime") as f:
            uptime = float(f.read().split()[0])
        return time.time() - (uptime - ticks / os.sysconf("SC_CLK_TCK"))
    except (OSError, ValueError, IndexError):
        return time.time()


STARTED = process_start()


def event(name):
    base = os.environ.get("FAKE_IOS_DIR", "")
    if base:
        with open(os.path.join(base, "events.jsonl"), "a") as f:
            f.write(json.dumps({"pid": os.getpid(), "t": time.time(), "event": name}) + "\n")

# ACTS: what the device does for a command, whatever the script printed before.
#   "apps"      apps --list --udid U: the installed bundles as a JSON list of
#               {"CFBundleIdentifier": id}
#   "install"   install --path IPA --udid U: the IPA's bytes become the build of the runner
#               app; an unreadable or empty IPA fails (exit 1); an IPA whose bytes hold
#               "unsigned" is refused with "ApplicationVerificationFailed" (exit 0, as the
#               tool does)
#   "uninstall" uninstall BUNDLE --udid U: removes it; exit 1 when it is not installed
#   "tunnel"    tunnel ls: JSON list of {"udid"} of the devices whose "tunnel" is not false
#   "ps"        ps --udid U: the running runner's bundle when one runs
#   "kill"      kill BUNDLE --udid U: ends the runner process of U when one runs
#   "runwda"    the runner: registers itself as U's runner (ready at once unless the outcome
#               says "ready": false), then holds until killed; with "exit" it ends by itself
#               after "sleep" seconds with that code, not ready unless "ready" says so
#   "forward"   forward HOST DEVICE --udid U: listens on 127.0.0.1:HOST; for device port 8100
#               GET /status answers 200 while U's runner runs and is ready, else the
#               connection is dropped; for another device port every GET answers 200 "mjpeg".
#               A port that cannot be bound fails (exit 1).


def arg_after(args, name):
    for i, a in enumerate(args[:-1]):
        if a == name:
            return args[i + 1]
    return ""


class Devices:
    """The per-device state, read and written under the fake's lock."""

    def __init__(self, base):
        self.base = base

    def path(self, udid):
        return os.path.join(self.base, "device-%s.json" % udid)

    def update(self, udid, fn):
        with open(os.path.join(self.base, "lock"), "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                with open(self.path(udid)) as f:
                    dev = json.load(f)
            except (FileNotFoundError, ValueError):
                dev = {}
            out = fn(dev)
            tmp = self.path(udid) + ".tmp"
            with open(tmp, "w") as f:
                json.dump(dev, f)
            os.rename(tmp, self.path(udid))
            return out

    def read(self, udid):
        return self.update(udid, lambda d: json.loads(json.dumps(d)))

    def all(self):
        out = {}
        for name in sorted(os.listdir(self.base)):
            if name.startswith("device-") and name.endswith(".json"):
                udid = name[len("device-"):-len(".json")]
                out[udid] = self.read(udid)
        return out


def alive(pid):
    """True while the process runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError, ValueError):
        return False


def runner_state(devs, udid):
    r = devs.read(udid).get("runner") or {}
    pid = r.get("pid", 0)
    return pid, bool(pid) and alive(pid), bool(r.get("ready"))


def act(name, args, outcome, devs):
    udid = arg_after(args, "--udid")
    if name == "apps":
        apps = devs.read(udid).get("apps", {})
        print(json.dumps([{"CFBundleIdentifier": b} for b in sorted(apps)]))
        return 0
    if name == "install":
        try:
            with open(arg_after(args, "--path"), "rb") as f:
                build = f.read()
        except OSError as e:
            sys.stderr.write("install: %s\n" % e)
            return 1
        if not build:
            sys.stderr.write("install: empty ipa\n")
            return 1
        if b"unsigned" in build:
            print('{"level":"error","msg":"install failed: ApplicationVerificationFailed"}')
            return 0
        text = build.decode("utf-8", "replace")
        devs.update(udid, lambda d: d.setdefault("apps", {}).__setitem__(RUNNER, text))
        print('{"level":"info","msg":"installed %s"}' % RUNNER)
        return 0
    if name == "uninstall":
        bundle = args[1] if len(args) > 1 else ""
        had = devs.update(udid, lambda d: d.setdefault("apps", {}).pop(bundle, None) is not None)
        if not had:
            sys.stderr.write("uninstall: %s not installed\n" % bundle)
            return 1
        return 0
    if name == "tunnel":
        print(json.dumps([{"udid": u} for u, d in devs.all().items() if d.get("tunnel", True)]))
        return 0
    if name == "ps":
        _, running, _ = runner_state(devs, udid)
        print(json.dumps([{"Name": RUNNER}] if running else []))
        return 0
    if name == "kill":
        pid, running, _ = runner_state(devs, udid)
        if running:
            os.kill(pid, signal.SIGTERM)
        return 0
    if name == "runwda":
        # A runner that is to end by itself never comes up.
        ready = outcome.get("ready", "exit" not in outcome)
        devs.update(udid, lambda d: d.__setitem__("runner", {"pid": os.getpid(), "ready": ready}))
        print('{"level":"info","msg":"runner started"}')
        print('{"level":"error","msg":"close clientConn: EOF"}')
        sys.stdout.flush()
        if "exit" in outcome:
            time.sleep(outcome.get("sleep", 0))
            return int(outcome["exit"])
        while True:
            time.sleep(3600)
    if name == "forward":
        # Only the forwards serve HTTP: every other call of the tool (tests make dozens) starts
        # without loading the HTTP server modules, which cost more than the rest of a start.
        import http.server
        import socketserver

        host_port = int(args[1])
        device_port = int(args[2])

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if device_port == 8100:
                    _, running, ready = runner_state(devs, udid)
                    if not (running and ready) or self.path != "/status":
                        self.close_connection = True
                        return
                    body = b'{"value":{"ready":true},"sessionId":null}'
                else:
                    body = b"mjpeg"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        try:
            server = Server(("127.0.0.1", host_port), Handler)
        except OSError as e:
            sys.stderr.write("forward: listen 127.0.0.1:%d: %s\n" % (host_port, e))
            return 1
        event("listening")
        print('{"level":"info","msg":"forwarding %d to %d"}' % (host_port, device_port))
        sys.stdout.flush()
        server.serve_forever()
        return 0
    sys.stderr.write("unknown act %s\n" % name)
    return 2

def main():
    base = os.environ.get("FAKE_IOS_DIR", "")
    prog = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    line = " ".join([prog] + args)
    if not base:
        sys.stderr.write("FAKE_IOS_DIR not set\n")
        return 3
    lock = open(os.path.join(base, "lock"), "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    with open(os.path.join(base, "calls.jsonl"), "a") as f:
        f.write(json.dumps({"program": prog, "args": args, "pid": os.getpid(),
                            "path": os.environ.get("PATH", ""), "t": STARTED}) + "\n")
    try:
        with open(os.path.join(base, "script.json")) as f:
            script = json.load(f)
    except FileNotFoundError:
        script = {"rules": []}
    outcome = None
    for i, rule in enumerate(script.get("rules", [])):
        if not fnmatch.fnmatchcase(line, rule["match"]):
            continue
        counter = os.path.join(base, "count-%d" % i)
        n = 0
        if os.path.exists(counter):
            with open(counter) as f:
                n = int(f.read() or "0")
        with open(counter, "w") as f:
            f.write(str(n + 1))
        seq = rule.get("seq", [{}])
        outcome = seq[min(n, len(seq) - 1)]
        break
    fcntl.flock(lock, fcntl.LOCK_UN)
    lock.close()
    if outcome is None:
        sys.stderr.write("unknown command\n")
        return 2
    streams = {"stdout": sys.stdout, "stderr": sys.stderr}
    for name in outcome.get("env", []):
        sys.stdout.write("%s=%s\n" % (name, os.environ.get(name, "")))
        sys.stdout.flush()
    pieces = outcome.get("out", [])
    if isinstance(pieces, dict):
        pieces = list(pieces.items())
    for piece in pieces:
        # [stream, text] or {stream: text}
        stream, text = list(piece.items())[0] if isinstance(piece, dict) else piece
        if stream == "await":
            # Holds the rest back until the test creates this file in $FAKE_IOS_DIR.
            while not os.path.exists(os.path.join(base, text)):
                time.sleep(0.05)
            continue
        streams[stream].write(text)
        streams[stream].flush()
        if outcome.get("delay"):
            time.sleep(outcome["delay"])
    if outcome.get("act"):
        return act(outcome["act"], args, outcome, Devices(base))
    if outcome.get("hold"):
        while True:
            time.sleep(3600)
    if outcome.get("sleep"):
        time.sleep(outcome["sleep"])
    return int(outcome.get("exit", 0))

if __name__ == "__main__":
    code = main()
    event("exit")
    sys.exit(code)
