// Shared helpers of the RPC reference peers: argument parsing and a type registry built from
// the descriptor sets that the C++ build writes (our test schema and the wire schema).
import { readFileSync } from "node:fs";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

// "--name=value" arguments as an object.
export function parseArgs(argv = process.argv.slice(2)) {
  const out = {};
  for (const a of argv) {
    const m = /^--([^=]+)=(.*)$/s.exec(a);
    if (!m) throw new Error(`bad argument ${a}`);
    out[m[1]] = m[2];
  }
  return out;
}

// One registry over several descriptor sets; files that two sets share are taken once.
export function loadRegistry(...paths) {
  const files = new Map();
  for (const p of paths.filter(Boolean)) {
    const set = fromBinary(FileDescriptorSetSchema, readFileSync(p));
    for (const f of set.file) if (!files.has(f.name)) files.set(f.name, f);
  }
  return createFileRegistry({ $typeName: "google.protobuf.FileDescriptorSet", file: [...files.values()] });
}

export function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => {
      clearTimeout(t);
      reject(signal.reason ?? new Error("aborted"));
    });
  });
}
