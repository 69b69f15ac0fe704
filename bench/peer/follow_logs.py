"""Reads everything written to a folder of rotating logs from now on, for flood.sh.

    follow_logs.py LOG_DIR MARK STOP

Files named agent*.log in LOG_DIR are read as they grow, each by its inode and held open once
seen, so a file renamed at rotation is read to its end and one deleted by the pruning of backups
is still read whole: what was in the files at the start is passed over, everything written after
is counted once. Polls every 50 ms. When the file MARK appears, prints the counts so far as a line
"mark ..."; when STOP appears, reads what is left, prints the counts as "stop ..." and ends.
Counts: lines, bytes, lines of single refusals ("refused a local caller running as another user"),
lines of counted refusals ("refused local callers running as another user") and the sum of their
"count" fields.
"""

import os
import re
import sys
import time

SINGLE = b'"msg":"refused a local caller running as another user"'
COUNTED = b'"msg":"refused local callers running as another user"'
COUNT = re.compile(rb'"count":(\d+)')


class Follower:
    def __init__(self, folder):
        self.folder = folder
        self.files = {}  # inode -> [descriptor, bytes of an unfinished line]
        self.lines = self.bytes = self.single = self.counted = self.count_sum = 0
        self.scan(skip_existing=True)

    def scan(self, skip_existing=False):
        for name in os.listdir(self.folder):
            if not (name.startswith("agent") and name.endswith(".log")):
                continue
            try:
                fd = os.open(os.path.join(self.folder, name), os.O_RDONLY)
            except FileNotFoundError:
                continue  # pruned since the listing
            ino = os.fstat(fd).st_ino
            if ino in self.files:
                os.close(fd)
                continue
            if skip_existing:
                os.lseek(fd, 0, os.SEEK_END)
            self.files[ino] = [fd, b""]

    def read(self):
        for ino, entry in list(self.files.items()):
            fd = entry[0]
            while True:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    break
                self.bytes += len(chunk)
                data = entry[1] + chunk
                end = data.rfind(b"\n") + 1
                entry[1] = data[end:]
                self.take(data[:end])
            # A file pruned away is never written again: once read whole it is let go (and its
            # inode may come back as a new file).
            if os.fstat(fd).st_nlink == 0:
                os.close(fd)
                del self.files[ino]

    def take(self, block):
        self.lines += block.count(b"\n")
        self.single += block.count(SINGLE)
        if COUNTED not in block:
            return
        for line in block.splitlines():
            if COUNTED in line:
                self.counted += 1
                m = COUNT.search(line)
                if m:
                    self.count_sum += int(m.group(1))

    def poll(self):
        self.scan()
        self.read()
        self.scan()  # a rotation between the two: its new file is read now too
        self.read()

    def report(self, label):
        print(f"{label} lines {self.lines} bytes {self.bytes} single {self.single} "
              f"counted {self.counted} count_sum {self.count_sum}", flush=True)


def main():
    folder, mark, stop = sys.argv[1:4]
    f = Follower(folder)
    print("ready", flush=True)
    marked = False
    while True:
        stopping = os.path.exists(stop)
        f.poll()
        if not marked and os.path.exists(mark):
            f.report("mark")
            marked = True
        if stopping:
            f.report("stop")
            return
        time.sleep(0.05)


if __name__ == "__main__":
    main()
