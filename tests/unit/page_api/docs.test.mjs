// docs/page-api/reference is what the generator makes of the declarations now: a
// change to a doc comment without regenerating (cmake --build build --target
// page_api_docs) fails here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';

const source = process.env.QUILLET_SOURCE_DIR;
const kit = join(source, 'page-api');
const committed = join(source, 'docs', 'page-api', 'reference');
const typedoc = join(kit, 'node_modules', 'typedoc', 'bin', 'typedoc');

function files(root) {
  const out = new Map();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else out.set(relative(root, path), readFileSync(path, 'utf8'));
    }
  };
  walk(root);
  return out;
}

test('the page kit reference is up to date with the declarations', { skip: existsSync(typedoc) ? false :
  'typedoc is not installed in page-api/ (run scripts/deps)' }, () => {
  const out = mkdtempSync(join(tmpdir(), 'quillet-page-docs-'));
  try {
    execFileSync(process.execPath, [typedoc, '--logLevel', 'Warn', '--out', out], { cwd: kit, stdio: 'inherit' });
    const fresh = files(out);
    const kept = files(committed);
    const stale = [...new Set([...fresh.keys(), ...kept.keys()])].sort()
      .filter((name) => fresh.get(name) !== kept.get(name));
    assert.deepEqual(stale, [], 'docs/page-api/reference is out of date: cmake --build build --target page_api_docs');
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
