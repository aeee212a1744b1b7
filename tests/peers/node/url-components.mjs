// node url-components.mjs FILE: the same output as the url-conformance tool, from
// Node's built-in URL, so the two can be compared line by line.
import { readFileSync } from 'node:fs';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const keys = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash'];
const out = [];
for (const test of cases) {
  if (typeof test === 'string') continue;
  try {
    const base = typeof test.base === 'string' ? new URL(test.base) : undefined;
    const url = new URL(test.input, base);
    out.push(Object.fromEntries(keys.map((k) => [k, url[k]])));
  } catch {
    out.push({ failure: true });
  }
}
process.stdout.write(JSON.stringify(out, null, 1) + '\n');
