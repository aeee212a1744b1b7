// node urlpattern-check.mjs FILE: for each {"pattern": {URLPatternInit}, "url": text}
// prints the pattern's canonical components and whether the URL matches, or
// {"error": true} when the pattern cannot be built. A test that throws is no match.
import { readFileSync } from 'node:fs';
import { URLPattern } from 'urlpattern-polyfill';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const keys = ['protocol', 'username', 'password', 'hostname', 'port', 'pathname', 'search', 'hash'];
const out = [];
for (const test of cases) {
  if (typeof test === 'string') continue;
  let pattern;
  try {
    pattern = new URLPattern(test.pattern);
  } catch {
    out.push({ error: true });
    continue;
  }
  let matched = false;
  try {
    matched = pattern.test(test.url);
  } catch {
    matched = false;
  }
  out.push({ components: Object.fromEntries(keys.map((k) => [k, pattern[k]])), matched });
}
process.stdout.write(JSON.stringify(out) + '\n');
