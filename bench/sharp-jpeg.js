// mozjpeg through sharp as a command like the service's tools, so that the
// perceptual bench times it the same way: whole process, one thread.
//   NODE_PATH=build/bench-node/node_modules node bench/sharp-jpeg.js QUALITY INPUT > OUTPUT
// With no arguments it loads sharp and exits: the start-up the bench prints
// beside the anchor's time.
'use strict';
const fs = require('fs');
const sharp = require('sharp');

sharp.concurrency(1);
sharp.cache(false);

async function main() {
  if (process.argv.length < 4) return;
  const quality = parseInt(process.argv[2], 10);
  const out = await sharp(fs.readFileSync(process.argv[3]))
    .jpeg({ quality, mozjpeg: true, chromaSubsampling: '4:4:4', quantisationTable: 3 })
    .toBuffer();
  process.stdout.write(out);
}

main().catch((err) => {
  process.stderr.write(String(err) + '\n');
  process.exit(1);
});
