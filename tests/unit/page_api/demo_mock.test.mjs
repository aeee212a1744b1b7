// The demo page, unchanged, in headless Chromium on the page kit's browser mock: the
// mock is installed by a module script placed before the page's own (as a development
// server would), a deep link starts the page's self-test, and every section must end as
// it does in the program (the demo's end-to-end test checks the same texts there).
// Leaves a screenshot of the page in the artifacts folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, missing, serve } from './browser.mjs';

const source = process.env.QUILLET_SOURCE_DIR;
const demo = process.env.QUILLET_DEMO_PAGE;
const kit = process.env.QUILLET_PAGE_API_DIR;
const artifacts = process.env.QUILLET_ARTIFACTS;
const NEXT_VERSION = '9.0.0';

const MOCK = `<script type="module">
  import { installMock } from './page-api/mock.js';
  installMock({
    update: { version: '${NEXT_VERSION}', notes: 'A newer version, offered by the browser mock.', size: 600000 },
  });
</script>
`;

// (section, part of the text shown, state): what the program shows too.
const EXPECTED = [
  ['app', 'set_tray_title: done', 'ok'],
  ['app', 'set_tray_image sun: done', 'ok'],
  ['app', 'set_tray_image (not a PNG): done', 'ok'],
  ['events', '20 events received in order', 'ok'],
  ['events', 'Event name must include only alphanumeric characters', 'error'],
  ['notifications', 'posted', 'ok'],
  ['autostart', 'enable', 'ok'],
  ['links', 'Not allowed to open url file:///etc/hostname', 'error'],
  ['state', ' at ', 'ok'],
  ['state', 'not allowed by ACL', 'error'],
  ['updates', `version ${NEXT_VERSION} is available`, 'ok'],
  ['updates', `installed ${NEXT_VERSION}; restart to run it`, 'ok'],
];

async function until(what, condition, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const skip = missing(source) ?? (demo && kit ? false : 'the demo page or the page kit is not built');

test('the demo page runs on the browser mock as it does in the program', { skip }, async () => {
  const site = mkdtempSync(join(tmpdir(), 'quillet-demo-mock-'));
  let server;
  let browser;
  try {
    cpSync(demo, site, { recursive: true });
    cpSync(kit, join(site, 'page-api'), { recursive: true });
    const html = readFileSync(join(site, 'index.html'), 'utf8');
    const script = '<script type="module" src="main.js"></script>';
    assert.ok(html.includes(script), 'the demo page no longer loads main.js as a module');
    writeFileSync(join(site, 'index.html'), html.replace(script, MOCK + script));

    server = await serve(site);
    const reports = () => server.requests.filter((r) => r.startsWith('/selftest?'))
      .map((r) => Object.fromEntries(new URLSearchParams(r.slice('/selftest?'.length))));
    browser = await launch(source);
    await browser.page.goto(`${server.url}/index.html`);
    await until('the demo page to be ready', () => reports().some((r) => r.section === 'ready'));
    await browser.page.evaluate(() => window.__SHELL_MOCK__.fireDeepLink(['quillet://demo/selftest']));
    await until('the self-test to finish', () => reports().some((r) => r.section === 'done'), 90);

    const results = reports().filter((r) => r.section !== 'ready' && r.section !== 'done');
    for (const r of results) console.log(`${r.section.padEnd(14)} ${r.state.padEnd(5)} ${r.text}`);
    for (const [section, text, state] of EXPECTED) {
      const found = results.filter((r) => r.section === section && r.text.includes(text));
      assert.ok(found.length, `no ${section} result containing ${JSON.stringify(text)}`);
      assert.equal(found.at(-1).state, state, `${section} ${JSON.stringify(text)} should be ${state}`);
    }
    const mock = await browser.page.evaluate(() => window.__SHELL_MOCK__.state);
    assert.equal(mock.installedVersion, NEXT_VERSION, 'the mock installed no update');
    assert.equal(mock.autostart, true, 'launch at login was not switched on');
    assert.equal(mock.tray.title, null, 'a tray image replaces the title');
    assert.ok(mock.tray.icon, 'the sun picture did not become the tray icon');
    assert.equal(mock.notifications.length, 1);
    assert.deepEqual(browser.console.filter((line) => line.startsWith('pageerror')), []);

    mkdirSync(artifacts, { recursive: true });
    const shot = join(artifacts, 'demo-page-mock.png');
    await browser.page.screenshot({ path: shot, fullPage: true });
    console.log('screenshot:', shot);
  } finally {
    await browser?.close();
    await server?.close();
    rmSync(site, { recursive: true, force: true });
  }
});
