// node url_bench.mjs FILE...: the Node side of bench/url. Each FILE holds one URL a line
// and becomes a set (0, 1, ...). Commands arrive on stdin, one a line, and each gets one
// line back, so the C++ side can interleave its own runs with these:
//   run SET PASSES   parses the set PASSES times with `new URL(text).href`; answers
//                    "CPU_NS WALL_NS BYTES" (process CPU time, as the C++ side measures it)
//   check SET OUT    writes each href (or "!" when parsing fails) a line to OUT; answers "ok"
import { readFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const sets = process.argv.slice(2).map((file) => readFileSync(file, 'utf8').split('\n').filter((line) => line !== ''));

function parseAll(urls, passes) {
  let bytes = 0;
  for (let pass = 0; pass < passes; ++pass) {
    for (const text of urls) bytes += new URL(text).href.length;
  }
  return bytes;
}

function cpuNs() {
  const usage = process.cpuUsage();
  return (usage.user + usage.system) * 1000;
}

const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const [command, set, arg] = line.trim().split(' ');
  const urls = sets[Number(set)];
  if (command === 'run' && urls) {
    const cpuStart = cpuNs();
    const wallStart = process.hrtime.bigint();
    const bytes = parseAll(urls, Number(arg));
    const wall = process.hrtime.bigint() - wallStart;
    const cpu = cpuNs() - cpuStart;
    process.stdout.write(`${cpu} ${wall} ${bytes}\n`);
  } else if (command === 'check' && urls) {
    const out = urls.map((text) => {
      try {
        return new URL(text).href;
      } catch {
        return '!';
      }
    });
    writeFileSync(arg, out.join('\n') + '\n');
    process.stdout.write('ok\n');
  } else {
    process.stdout.write('error\n');
  }
});
