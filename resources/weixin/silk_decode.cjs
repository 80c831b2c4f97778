// Decodes one SILK file to raw 16-bit little-endian mono PCM with the packaged silk-wasm module.
//   node silk_decode.cjs <input.silk> <output.pcm> <sample rate>
// The input must carry the 0x02 byte before "#!SILK_V3" (the form WeChat stores); the caller adds it.
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [input, output, rateText] = process.argv.slice(2);
  const rate = Number(rateText);
  if (!input || !output || !Number.isInteger(rate) || rate <= 0) {
    throw new Error('usage: silk_decode.cjs <input.silk> <output.pcm> <sample rate>');
  }
  const silk = require(path.join(__dirname, '..', 'silk-wasm', 'lib', 'index.cjs'));
  const decoded = await silk.decode(fs.readFileSync(input), rate);
  fs.writeFileSync(output, decoded.data);
}

main().catch((err) => {
  process.stderr.write(String(err && err.message ? err.message : err) + '\n');
  process.exit(1);
});
