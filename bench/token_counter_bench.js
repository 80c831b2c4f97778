// js-tiktoken on the same 1 MB mixed text as token_counter_bench.cpp; prints MB/s per encoding.
// Run from the repository root after scripts/setup.sh: node bench/token_counter_bench.js
"use strict";
const fs = require("fs");
const path = require("path");
const root = path.resolve(__dirname, "..");
const { getEncoding } = require(path.join(root, ".deps/npm/node_modules/js-tiktoken"));

const fixture = JSON.parse(fs.readFileSync(path.join(root, "tests/foundation/utils/fixtures/token_counts.json"), "utf8"));
let piece = "";
for (const c of fixture.cases) {
  if (c.name.startsWith("random_") || c.name.startsWith("long_")) continue;  // natural text only
  piece += c.text + "\n";
}
let text = "";
while (Buffer.byteLength(text, "utf8") < 1000000) text += piece;
const bytes = Buffer.byteLength(text, "utf8");

for (const name of ["cl100k_base", "o200k_base"]) {
  const enc = getEncoding(name);
  enc.encode(text, [], []);  // warm up the JIT
  const runs = 5;
  let tokens = 0;
  const start = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) tokens = enc.encode(text, [], []).length;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9 / runs;
  console.log(`${name}: ${(bytes / 1e6).toFixed(3)} MB, ${tokens} tokens, ${(seconds * 1000).toFixed(1)} ms, ${(bytes / 1e6 / seconds).toFixed(2)} MB/s`);
}
