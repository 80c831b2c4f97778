// The npm peers on the same 1 MB mixed text as token_counter_bench.cpp: tiktoken (the Rust core built
// as WebAssembly) and js-tiktoken (pure JavaScript), both installed by scripts/setup.sh.
//
// token_counter_bench.cpp starts this file with --serve and asks for one encoding of the text at a time
// ("<encoding> <peer>" on a line), timing its own between the peers' so that the three run interleaved;
// each answer is one JSON line with the peer's own time for encode() (the token ids made, as ours are;
// the pipe's round trip left out), the number of ids and a checksum of them (FNV-1a over the ids, taken
// after the clock stopped) that the benchmark compares with its own ids.
// Run alone from the repository root: node bench/token_counter_bench.js [--runs=N]
"use strict";
const fs = require("fs");
const path = require("path");
const readline = require("readline");
const root = process.env.TOVALIN_SOURCE_DIR || path.resolve(__dirname, "..");
const modules = path.join(root, ".deps/npm/node_modules");

const fixture = JSON.parse(fs.readFileSync(path.join(root, "tests/foundation/utils/fixtures/token_counts.json"), "utf8"));
let piece = "";
for (const c of fixture.cases) {
  if (c.name.startsWith("random_") || c.name.startsWith("long_")) continue;  // natural text only
  piece += c.text + "\n";
}
let text = "";
while (Buffer.byteLength(text, "utf8") < 1000000) text += piece;
const bytes = Buffer.byteLength(text, "utf8");

// Each peer's encoder for an encoding, made once; special-token texts count as plain text in both.
const encoders = new Map();
function encoder(peer, name) {
  const key = peer + " " + name;
  if (!encoders.has(key)) {
    let encode;
    if (peer === "tiktoken") {
      const enc = require(path.join(modules, "tiktoken")).get_encoding(name);
      encode = (t) => enc.encode(t, [], []);
    } else if (peer === "js-tiktoken") {
      const enc = require(path.join(modules, "js-tiktoken")).getEncoding(name);
      encode = (t) => enc.encode(t, [], []);
    } else {
      throw new Error("unknown peer " + peer);
    }
    encode(text);  // warm up the JIT (and the WebAssembly instance)
    encoders.set(key, encode);
  }
  return encoders.get(key);
}

// FNV-1a over the ids as 32-bit words (the same sum token_counter_bench.cpp takes of its own ids).
function checksum(ids) {
  let h = 2166136261;
  for (const id of ids) {
    h = (h ^ id) >>> 0;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h;
}

function timed(peer, name) {
  const encode = encoder(peer, name);
  const start = process.hrtime.bigint();
  const ids = encode(text);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  return { encoding: name, peer, bytes, tokens: ids.length, checksum: checksum(ids), ms };
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
};

if (process.argv.includes("--serve")) {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    const [name, peer] = line.trim().split(/\s+/);
    let answer;
    try {
      answer = timed(peer, name);
    } catch (e) {
      answer = { encoding: name, peer, error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  });
} else {
  const runsArg = process.argv.find((a) => a.startsWith("--runs="));
  const runs = runsArg ? Math.max(1, parseInt(runsArg.slice(7), 10)) : 5;
  for (const name of ["cl100k_base", "o200k_base"]) {
    for (const peer of ["tiktoken", "js-tiktoken"]) {
      const times = [];
      let tokens = 0;
      for (let i = 0; i < runs; i++) {
        const r = timed(peer, name);
        tokens = r.tokens;
        times.push(r.ms);
      }
      const ms = median(times);
      console.log(`${name}, ${peer}: ${(bytes / 1e6).toFixed(3)} MB, ${tokens} tokens, median ${ms.toFixed(1)} ms of ${runs}`);
    }
  }
}
