// The page kit as a page author gets it: the packed tarball is a proper package, a page
// project made from nothing installs it offline and compiles a page that uses every call
// under `tsc --strict`, and that page runs in headless Chromium on the browser mock with
// the same answers and refusals the program gives (the page-kit end-to-end test runs the
// same page in the program against the same table).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, missing, serve } from './browser.mjs';
import { differences } from './project/expected.mjs';

const source = process.env.QUILLET_SOURCE_DIR;
const tarball = process.env.QUILLET_PAGE_API_TARBALL;
const version = process.env.QUILLET_PROGRAM_VERSION;
const tsc = `${source}/page-api/node_modules/typescript/bin/tsc`;

function packageJson() {
  return JSON.parse(execFileSync('tar', ['-xOzf', tarball, 'package/package.json'], { encoding: 'utf8' }));
}

test('the tarball is an installable package whose version is the program\'s', () => {
  const files = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).trim().split('\n').sort();
  assert.deepEqual(files, ['LICENSE', 'README.md', 'globals.d.ts', 'index.d.ts', 'index.js', 'mock.d.ts', 'mock.js',
    'package.json', 'shell-scripts.js'].map((f) => `package/${f}`));
  const manifest = packageJson();
  assert.equal(manifest.name, '@quillet/page-api');
  assert.equal(manifest.version, version);
  assert.equal(manifest.license, 'MIT');
  assert.equal(manifest.private, undefined);
  assert.equal(manifest.type, 'module');
  assert.deepEqual(manifest.exports['.'], { types: './index.d.ts', default: './index.js' });
  assert.deepEqual(manifest.exports['./mock'], { types: './mock.d.ts', default: './mock.js' });
  assert.equal(manifest.dependencies, undefined, 'the package must install offline: no dependencies');
});

const skip = missing(source) ?? (tarball ? false : 'the page kit is not packed');

test('a fresh page project installs the tarball, compiles every call and runs on the mock', { skip }, async () => {
  const project = mkdtempSync(join(tmpdir(), 'quillet-page-project-'));
  let server;
  let browser;
  try {
    execFileSync(process.execPath, [join(import.meta.dirname, 'project', 'make-project.mjs'), '--tarball', tarball,
      '--tsc', tsc, '--out', project], { stdio: ['ignore', 'inherit', 'inherit'] });
    const installed = JSON.parse(readFileSync(join(project, 'node_modules/@quillet/page-api/package.json'), 'utf8'));
    assert.equal(installed.version, version);

    server = await serve(project, {
      '/kit-report': () => ['text/plain', 'ok'],
      '/blank.html': () => ['text/html', '<!doctype html><title>blank</title>'],
    });
    browser = await launch(source);

    // Outside the shell, without the mock: the helpers say so at once.
    await browser.page.goto(`${server.url}/blank.html`);
    const outside = await browser.page.evaluate(async () => {
      const kit = await import('/node_modules/@quillet/page-api/index.js');
      const why = (p) => p.then(() => 'resolved', (e) => (e instanceof Error ? e.message : `not an Error: ${e}`));
      return { isShell: kit.isShell(), ready: await why(kit.ready()), listen: await why(kit.listen('shell://move', () => {})),
               text: kit.NOT_IN_SHELL };
    });
    assert.equal(outside.isShell, false);
    assert.equal(outside.ready, outside.text);
    assert.equal(outside.listen, outside.text);

    await browser.page.goto(`${server.url}/index.html`);
    const end = Date.now() + 60000;
    const done = () => server.requests.some((r) => r.startsWith('/kit-report?done='));
    while (!done() && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 100));
    assert.ok(done(), `the page did not finish: ${browser.console.join('\n')}`);
    const outcomes = server.requests.filter((r) => r.startsWith('/kit-report?n='))
      .map((r) => Object.fromEntries(new URLSearchParams(r.slice('/kit-report?'.length))))
      .map((r) => ({ call: r.call, ok: r.ok === '1', value: r.value }));
    assert.deepEqual(differences(outcomes), []);
    const state = await browser.page.evaluate(() => window.__SHELL_MOCK__.state);
    assert.equal(state.tray.title, 'Kit 2', 'the mock did not keep the tray title');
    assert.deepEqual(state.notifications, [{ title: 'Kit', body: 'Hi', sound: null }]);
    assert.deepEqual(browser.console.filter((line) => line.startsWith('pageerror')), []);
  } finally {
    await browser?.close();
    await server?.close();
    rmSync(project, { recursive: true, force: true });
  }
});
