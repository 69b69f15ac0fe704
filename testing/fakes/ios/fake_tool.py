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
# Without a matching rule it prints "unknown command" on stderr and exits 2. Every call is
# appended to $FAKE_IOS_DIR/calls.jsonl as {"program", "args", "pid", "path"} (its PATH).
import fcntl
import fnmatch
import json
import os
import sys
import time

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
                            "path": os.environ.get("PATH", "")}) + "\n")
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
    if outcome.get("hold"):
        while True:
            time.sleep(3600)
    if outcome.get("sleep"):
        time.sleep(outcome["sleep"])
    return int(outcome.get("exit", 0))

if __name__ == "__main__":
    sys.exit(main())
