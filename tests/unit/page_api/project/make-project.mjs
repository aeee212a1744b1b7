#!/usr/bin/env node
// Makes a page project from nothing, as a page author would, and builds it:
//   node make-project.mjs --tarball T --tsc TSC --out DIR
// `npm init`, `npm install <the packed tarball>` (offline: the package has no
// dependencies), a tsconfig.json with `strict`, the page and its HTML, then `tsc`.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  if (at < 0 || at + 1 >= args.length) throw new Error(`missing ${name}`);
  return resolve(args[at + 1]);
};
const tarball = option('--tarball');
const tsc = option('--tsc');
const out = option('--out');

const quiet = { cwd: out, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, npm_config_update_notifier: 'false' } };
mkdirSync(out, { recursive: true });
execFileSync('npm', ['init', '-y'], quiet);
execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', tarball], quiet);
writeFileSync(join(out, 'tsconfig.json'), JSON.stringify({
  compilerOptions: {
    strict: true, target: 'ES2022', module: 'ES2022', moduleResolution: 'bundler',
    lib: ['ES2022', 'DOM', 'DOM.Iterable'], types: [], outDir: 'dist', rootDir: 'src',
  },
  include: ['src'],
}, null, 2));
mkdirSync(join(out, 'src'), { recursive: true });
copyFileSync(join(here, 'page.ts'), join(out, 'src', 'page.ts'));
copyFileSync(join(here, 'index.html'), join(out, 'index.html'));
try {
  execFileSync(process.execPath, [tsc, '-p', join(out, 'tsconfig.json')], quiet);
} catch (error) {
  process.stderr.write(`tsc --strict failed:\n${error.stdout}${error.stderr}`);
  process.exit(1);
}
