// The peer of bench/pngquant.sh: libvips's palette writer through sharp
// (build/bench-node, bench/setup-sharp.sh), at quality 98 and effort 10.
// Writes each IN to OUT and prints "<IN>\t<bytes>\t<seconds>" per pair;
// timing starts after the file is read, so node's start-up is not counted.
//
//   NODE_PATH=build/bench-node/node_modules node bench/sharp-png-anchor.js IN OUT [IN OUT]...
'use strict';
const fs = require('fs');
const sharp = require('sharp');

// One thread per call and no cache, as a single tool run.
sharp.concurrency(1);
sharp.cache(false);

async function main() {
  const args = process.argv.slice(2);
  for (let i = 0; i + 1 < args.length; i += 2) {
    const input = fs.readFileSync(args[i]);
    const t0 = process.hrtime.bigint();
    const out = await sharp(input, { limitInputPixels: false })
      .png({ palette: true, quality: 98, effort: 10 })
      .toBuffer();
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    fs.writeFileSync(args[i + 1], out);
    process.stdout.write(`${args[i]}\t${out.length}\t${seconds}\n`);
  }
}

main().catch((err) => {
  process.stderr.write(String(err) + '\n');
  process.exit(1);
});
