// Headless Chromium (Debian's, never a downloaded one) over a loopback static server,
// for the page kit's browser tests. Each run gets a new empty profile and ends its
// browser and server by itself.
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { createRequire } from 'node:module';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json', '.css': 'text/css', '.png': 'image/png',
};
export const CHROMIUM = '/usr/bin/chromium';

// Serves files under `root`; `routes` maps a path to a function (request, url) -> body
// text. Every request's path and query is kept in `requests`, in order.
export async function serve(root, routes = {}) {
  const requests = [];
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    requests.push(url.pathname + url.search);
    if (routes[url.pathname]) {
      const [type, body] = routes[url.pathname](request, url);
      response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      response.end(body);
      return;
    }
    const path = normalize(join(root, decodeURIComponent(url.pathname)));
    if (!path.startsWith(normalize(root + sep)) && path !== normalize(root)) {
      response.writeHead(403).end();
      return;
    }
    const file = existsSync(path) && statSync(path).isDirectory() ? join(path, 'index.html') : path;
    if (!existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
                              'Cache-Control': 'no-store' });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function playwright(sourceDir) {
  const module = join(sourceDir, 'tests', 'peers', 'node', 'node_modules', 'playwright-core');
  if (!existsSync(module)) return null;
  return createRequire(import.meta.url)(module);
}

// Why the browser tests cannot run here, or null when they can.
export function missing(sourceDir) {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is not installed (run scripts/deps)`;
  if (!playwright(sourceDir)) return 'playwright-core is not installed in tests/peers/node (run scripts/deps)';
  return null;
}

export async function launch(sourceDir, { width = 760, height = 900 } = {}) {
  const { chromium } = playwright(sourceDir);
  const profile = mkdtempSync(join(tmpdir(), 'quillet-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width, height },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const console = [];
  page.on('console', (message) => console.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => console.push(`pageerror: ${error.message}`));
  return {
    page,
    console,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
