// The npm peers on the same 1 MB mixed text as token_counter_bench.cpp: tiktoken (the Rust core built
// as WebAssembly), js-tiktoken (pure JavaScript) and tiktoken-node (@anysphere/tiktoken-node: the Rust
// core as a native Node.js module, which also counts without handing ids out), all installed by
// scripts/setup.sh.
//
// token_counter_bench.cpp starts this file with --serve and asks for one encoding of the text at a time
// ("<encoding> <peer> [encode|count]" on a line), timing its own between the peers' so that all run
// interleaved; each answer is one JSON line with the peer's own time (the pipe's round trip left out).
// "encode" (the default) times the peer's encode(), which makes the token ids as ours does, and answers
// their number and a checksum of them (FNV-1a over the ids, taken after the clock stopped) that the
// benchmark compares with its own ids; "count" times a count that hands no ids out (tiktoken-node's
// exactNumTokensNoSpecialTokens), answering the number alone. tiktoken-node works on a thread of its own
// and answers through a promise: its time runs to the promise's answer.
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

// Each peer's encoder for an encoding, made once; special-token texts count as plain text in all.
// An encoder answers the ids (or, for "count", their number), or a promise of them.
const encoders = new Map();
function encoder(peer, name, mode) {
  const key = peer + " " + name + " " + mode;
  if (!encoders.has(key)) {
    let run;
    if (peer === "tiktoken" && mode === "encode") {
      const enc = require(path.join(modules, "tiktoken")).get_encoding(name);
      run = (t) => enc.encode(t, [], []);
    } else if (peer === "js-tiktoken" && mode === "encode") {
      const enc = require(path.join(modules, "js-tiktoken")).getEncoding(name);
      run = (t) => enc.encode(t, [], []);
    } else if (peer === "tiktoken-node") {
      const native = require(path.join(modules, "@anysphere/tiktoken-node"));
      const which = { cl100k_base: native.SupportedEncoding.Cl100k, o200k_base: native.SupportedEncoding.O200k }[name];
      if (which === undefined) throw new Error("tiktoken-node has no " + name);
      const tk = native.getTokenizer();
      run = mode === "count" ? (t) => tk.exactNumTokensNoSpecialTokens(t, which)
                             : (t) => tk.encode(t, which, native.SpecialTokenAction.NormalText, []);
    } else {
      throw new Error("unknown peer or mode: " + peer + " " + mode);
    }
    encoders.set(key, run);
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

async function timed(peer, name, mode = "encode") {
  const run = encoder(peer, name, mode);
  if (!warmed.has(run)) {
    await run(text);  // warm up the JIT (and the WebAssembly instance, or the native module's thread)
    warmed.add(run);
  }
  const start = process.hrtime.bigint();
  const answer = await run(text);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (mode === "count") return { encoding: name, peer, mode, bytes, tokens: answer, ms };
  return { encoding: name, peer, mode, bytes, tokens: answer.length, checksum: checksum(answer), ms };
}
const warmed = new Set();

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
};

if (process.argv.includes("--serve")) {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", async (line) => {
    const [name, peer, mode] = line.trim().split(/\s+/);
    let answer;
    try {
      answer = await timed(peer, name, mode || "encode");
    } catch (e) {
      answer = { encoding: name, peer, error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  });
} else {
  const runsArg = process.argv.find((a) => a.startsWith("--runs="));
  const runs = runsArg ? Math.max(1, parseInt(runsArg.slice(7), 10)) : 5;
  (async () => {
    for (const name of ["cl100k_base", "o200k_base"]) {
      for (const [peer, mode] of [["tiktoken", "encode"], ["js-tiktoken", "encode"], ["tiktoken-node", "encode"],
                                  ["tiktoken-node", "count"]]) {
        const times = [];
        let tokens = 0;
        for (let i = 0; i < runs; i++) {
          const r = await timed(peer, name, mode);
          tokens = r.tokens;
          times.push(r.ms);
        }
        const ms = median(times);
        console.log(`${name}, ${peer} ${mode}: ${(bytes / 1e6).toFixed(3)} MB, ${tokens} tokens, median ${ms.toFixed(1)} ms of ${runs}`);
      }
    }
  })();
}
