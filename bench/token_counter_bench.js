// js-tiktoken on the same 1 MB mixed text as token_counter_bench.cpp, which runs this file itself (when
// node is installed) and sets its medians beside its own. Run alone from the repository root after
// scripts/setup.sh: node bench/token_counter_bench.js [--json] [--runs=N]
"use strict";
const fs = require("fs");
const path = require("path");
const root = process.env.TOVALIN_SOURCE_DIR || path.resolve(__dirname, "..");
const { getEncoding } = require(path.join(root, ".deps/npm/node_modules/js-tiktoken"));

const json = process.argv.includes("--json");
const runsArg = process.argv.find((a) => a.startsWith("--runs="));
const runs = runsArg ? Math.max(1, parseInt(runsArg.slice(7), 10)) : 5;

const fixture = JSON.parse(fs.readFileSync(path.join(root, "tests/foundation/utils/fixtures/token_counts.json"), "utf8"));
let piece = "";
for (const c of fixture.cases) {
  if (c.name.startsWith("random_") || c.name.startsWith("long_")) continue;  // natural text only
  piece += c.text + "\n";
}
let text = "";
while (Buffer.byteLength(text, "utf8") < 1000000) text += piece;
const bytes = Buffer.byteLength(text, "utf8");

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
};

for (const name of ["cl100k_base", "o200k_base"]) {
  const enc = getEncoding(name);
  enc.encode(text, [], []);  // warm up the JIT
  let tokens = 0;
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    tokens = enc.encode(text, [], []).length;
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  const ms = median(times);
  if (json) {
    console.log(JSON.stringify({ encoding: name, bytes, tokens, median_ms: ms, runs_ms: times }));
  } else {
    console.log(`${name}: ${(bytes / 1e6).toFixed(3)} MB, ${tokens} tokens, median ${ms.toFixed(1)} ms of ${runs}, ${(bytes / 1e3 / ms).toFixed(2)} MB/s`);
  }
}
