// The reference protobuf runtime's side of the schema interop test. It loads our descriptor set
// (no generated code), so it reads the schema exactly as the C++ build compiled it.
//
//   node schema-roundtrip.mjs <descriptor-set> <work-dir> <phase>...
//
// Phases, run in the order given:
//   echo      for every entry of cpp-samples.json, decodes <name>.cpp.bin and <name>.cpp.json
//             and writes each back in both encodings: <name>.js-from-bin.{bin,json} and
//             <name>.js-from-json.{bin,json}. Results in echo-results.json.
//   generate  for every entry of js-samples.json, builds a sample of its own (every field set)
//             and writes <name>.js.bin and <name>.js.json.
//   verify    for every entry of js-samples.json, decodes the C++ re-encodings
//             <name>.cpp-from-{bin,json}.{bin,json} and compares them with its sample.
//             Results in verify-results.json.
//
// A results file maps each sample name to "" (fine) or the text of what went wrong, so the C++
// side can report per message type.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  createFileRegistry,
  equals,
  fromBinary,
  fromJsonString,
  toBinary,
  toJsonString,
  ScalarType,
} from "@bufbuild/protobuf";
import { reflect } from "@bufbuild/protobuf/reflect";
import { anyPack, FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

const [descriptorSetPath, workDir, ...phases] = process.argv.slice(2);
if (!descriptorSetPath || !workDir || phases.length === 0) {
  console.error("usage: schema-roundtrip.mjs <descriptor-set> <work-dir> <phase>...");
  process.exit(2);
}

const registry = createFileRegistry(
  fromBinary(FileDescriptorSetSchema, readFileSync(descriptorSetPath)),
);
const jsonOptions = { registry };
const compareOptions = { registry, unpackAny: true };

function schemaOf(typeName) {
  const schema = registry.getMessage(typeName);
  if (!schema) throw new Error(`type ${typeName} is not in the descriptor set`);
  return schema;
}

function readEntries(file) {
  return JSON.parse(readFileSync(join(workDir, file), "utf8"));
}

function describe(err) {
  return err instanceof Error ? `${err.name}: ${err.message}` : String(err);
}

// Decodes one file in the encoding its name ends with.
function decode(schema, path) {
  if (path.endsWith(".bin")) return fromBinary(schema, readFileSync(path));
  return fromJsonString(schema, readFileSync(path, "utf8"), jsonOptions);
}

function encodeBoth(schema, message, stem) {
  writeFileSync(`${stem}.bin`, toBinary(schema, message));
  writeFileSync(`${stem}.json`, toJsonString(schema, message, jsonOptions));
}

function echo() {
  const results = {};
  for (const { type, name } of readEntries("cpp-samples.json")) {
    const stem = join(workDir, name);
    try {
      const schema = schemaOf(type);
      const fromBin = decode(schema, `${stem}.cpp.bin`);
      const fromJson = decode(schema, `${stem}.cpp.json`);
      // Both files encode one C++ message, so they must decode to the same one here too.
      if (!equals(schema, fromBin, fromJson, compareOptions)) {
        throw new Error("the binary and the JSON encodings decode to different messages");
      }
      encodeBoth(schema, fromBin, `${stem}.js-from-bin`);
      encodeBoth(schema, fromJson, `${stem}.js-from-json`);
      results[name] = "";
    } catch (err) {
      results[name] = describe(err);
    }
  }
  writeFileSync(join(workDir, "echo-results.json"), JSON.stringify(results, null, 1));
}

// Sample building, the counterpart of the C++ filler: deterministic, a value in every field,
// two elements in every list and map, one member of each oneof, zero values in the fields with
// explicit presence and unnamed enumeration numbers in the "edge" variant.
class Filler {
  constructor(variant, maxDepth = 3) {
    this.edge = variant === "edge";
    this.maxDepth = maxDepth;
    this.counter = 0;
  }

  next() {
    return ++this.counter;
  }

  text() {
    return `j${this.next()} "q" \\ <a&b> \n\t\u00fc\u20ac\u{1F600}`;
  }

  enumNumber(desc) {
    const n = this.next();
    if (this.edge && !desc.typeName.startsWith("google.protobuf.")) return 2000 + n;
    if (desc.values.length === 1) return desc.values[0].number;
    return desc.values[1 + (n % (desc.values.length - 1))].number;
  }

  scalar(type, zero) {
    const n = this.next();
    switch (type) {
      case ScalarType.INT32:
      case ScalarType.SINT32:
      case ScalarType.SFIXED32:
        return zero ? 0 : n % 2 ? -n * 7907 : n * 7907;
      case ScalarType.UINT32:
      case ScalarType.FIXED32:
        return zero ? 0 : 4000000000 - n;
      case ScalarType.INT64:
      case ScalarType.SINT64:
      case ScalarType.SFIXED64:
        return zero ? 0n : (n % 2 ? -1n : 1n) * (9007199254740995n + BigInt(n));
      case ScalarType.UINT64:
      case ScalarType.FIXED64:
        return zero ? 0n : 18000000000000000000n - BigInt(n);
      case ScalarType.DOUBLE:
        return zero ? 0 : n + 0.3;
      case ScalarType.FLOAT:
        // Held at float precision, as a reader of the 32-bit value will hold it.
        return zero ? 0 : Math.fround(n + 0.3);
      case ScalarType.BOOL:
        return !zero;
      case ScalarType.STRING:
        return zero ? "" : this.text();
      case ScalarType.BYTES:
        return zero ? new Uint8Array() : new Uint8Array([0, 255, 254, n & 255]);
    }
    throw new Error(`unexpected scalar type ${type}`);
  }

  withinDepth(desc, depth) {
    return desc.typeName.startsWith("google.protobuf.") || depth + 1 < this.maxDepth;
  }

  message(desc, depth = 0) {
    const r = reflect(desc);
    if (desc.typeName.startsWith("google.protobuf.")) {
      this.wellKnown(r, depth);
      return r;
    }
    const chosen = new Map();
    for (const oneof of desc.oneofs) {
      chosen.set(oneof, oneof.fields[this.next() % oneof.fields.length]);
    }
    for (const field of desc.fields) {
      if (field.oneof && chosen.get(field.oneof) !== field) continue;
      this.field(r, field, depth);
    }
    return r;
  }

  field(r, field, depth) {
    const zero = this.edge && field.proto.proto3Optional === true;
    switch (field.fieldKind) {
      case "scalar":
        r.set(field, this.scalar(field.scalar, zero));
        break;
      case "enum":
        r.set(field, zero ? 0 : this.enumNumber(field.enum));
        break;
      case "message":
        if (zero) {
          r.set(field, reflect(field.message));
        } else if (this.withinDepth(field.message, depth)) {
          r.set(field, this.message(field.message, depth + 1));
        }
        break;
      case "list": {
        const list = r.get(field);
        for (let i = 0; i < 2; i++) {
          if (field.listKind === "scalar") list.add(this.scalar(field.scalar, false));
          else if (field.listKind === "enum") list.add(this.enumNumber(field.enum));
          else if (this.withinDepth(field.message, depth)) {
            list.add(this.message(field.message, depth + 1));
          }
        }
        break;
      }
      case "map": {
        const map = r.get(field);
        for (let i = 0; i < 2; i++) {
          const key = this.mapKey(field.mapKey, i === 0);
          if (field.mapKind === "scalar") {
            const empty = i === 0 && field.scalar === ScalarType.STRING;
            map.set(key, empty ? "" : this.scalar(field.scalar, false));
          } else if (field.mapKind === "enum") {
            map.set(key, this.enumNumber(field.enum));
          } else {
            map.set(
              key,
              this.withinDepth(field.message, depth)
                ? this.message(field.message, depth + 1)
                : reflect(field.message),
            );
          }
        }
        break;
      }
    }
  }

  mapKey(type, first) {
    switch (type) {
      case ScalarType.BOOL:
        return first;
      case ScalarType.STRING:
        // An empty key is still an entry and must be kept.
        return first ? "" : this.text();
      default:
        return this.scalar(type, false);
    }
  }

  wellKnown(r, depth) {
    const desc = r.desc;
    const f = (name) => desc.fields.find((x) => x.name === name);
    switch (desc.typeName) {
      case "google.protobuf.Timestamp": {
        const n = this.next();
        r.set(f("seconds"), BigInt(1600000000 + n * 86401));
        r.set(f("nanos"), [5000000, 5000, 987654321][n % 3]);
        break;
      }
      case "google.protobuf.Any": {
        // No ListValue: protobuf 3.21's C++ JSON parser rejects an Any holding one (even the
        // JSON that C++ itself prints for it), a limitation of that runtime, not of the schema.
        const payloads = [
          "btagent.NDJSONNode",
          "google.protobuf.Timestamp",
          "google.protobuf.Value",
          "google.protobuf.Struct",
        ];
        const schema = schemaOf(payloads[this.next() % payloads.length]);
        const inner = this.message(schema, depth + 1).message;
        const any = anyPack(schema, inner);
        r.set(f("type_url"), any.typeUrl);
        r.set(f("value"), any.value);
        break;
      }
      case "google.protobuf.Value": {
        const nested = depth + 1 < this.maxDepth;
        switch (this.next() % (nested ? 6 : 4)) {
          case 0:
            r.set(f("string_value"), this.text());
            break;
          case 1:
            r.set(f("number_value"), this.next() + 0.7);
            break;
          case 2:
            r.set(f("bool_value"), true);
            break;
          case 3:
            r.set(f("null_value"), 0);
            break;
          case 4:
            r.set(f("struct_value"), this.message(f("struct_value").message, depth + 1));
            break;
          default:
            r.set(f("list_value"), this.message(f("list_value").message, depth + 1));
            break;
        }
        break;
      }
      case "google.protobuf.Struct": {
        const field = f("fields");
        const map = r.get(field);
        for (let i = 0; i < 2; i++) {
          map.set(`j${this.next()}`, this.message(field.message, depth + 1));
        }
        break;
      }
      case "google.protobuf.ListValue": {
        const field = f("values");
        const list = r.get(field);
        for (let i = 0; i < 2; i++) list.add(this.message(field.message, depth + 1));
        break;
      }
      case "google.protobuf.Empty":
        break;
      default:
        for (const field of desc.fields) this.field(r, field, depth);
    }
  }
}

function sample(type, variant) {
  const schema = schemaOf(type);
  return { schema, message: new Filler(variant).message(schema).message };
}

function generate() {
  for (const { type, name, variant } of readEntries("js-samples.json")) {
    const { schema, message } = sample(type, variant);
    encodeBoth(schema, message, join(workDir, `${name}.js`));
  }
}

function verify() {
  const results = {};
  for (const { type, name, variant } of readEntries("js-samples.json")) {
    const stem = join(workDir, name);
    try {
      const { schema, message } = sample(type, variant);
      const problems = [];
      for (const source of ["cpp-from-bin", "cpp-from-json"]) {
        for (const ext of ["bin", "json"]) {
          const file = `${stem}.${source}.${ext}`;
          if (!equals(schema, message, decode(schema, file), compareOptions)) {
            problems.push(`${source}.${ext} differs from the sample`);
          }
        }
      }
      results[name] = problems.join("; ");
    } catch (err) {
      results[name] = describe(err);
    }
  }
  writeFileSync(join(workDir, "verify-results.json"), JSON.stringify(results, null, 1));
}

const actions = { echo, generate, verify };
for (const phase of phases) {
  const action = actions[phase];
  if (!action) {
    console.error(`unknown phase ${phase}`);
    process.exit(2);
  }
  action();
}
