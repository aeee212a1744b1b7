// What the page kit's declarations accept and refuse, as a table of small pages compiled
// under `tsc --strict`. A case whose code has a line marked `// ✗` must fail to compile
// on exactly that line (and nowhere else); every other case must compile cleanly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';

const source = process.env.QUILLET_SOURCE_DIR;
const kit = `${source}/page-api`;
const typescriptPath = `${kit}/node_modules/typescript`;

// [name, code]; the code runs inside an async function with `shell` narrowed to
// Quillet.Shell, unless it starts with "top:" (then it is the whole module).
const cases = [
  // The bridge's own objects are declared, and may be absent.
  ['internals: every member', `
    const internals = window.__SHELL_INTERNALS__;
    if (internals) {
      const version: string = await internals.invoke<string>('plugin:app|version');
      const id: number = internals.transformCallback((n: number) => n + 1, true);
      internals.unregisterCallback(id);
      internals.runCallback(id, { any: 'data' });
      const src: string = internals.convertFileSrc('/tmp/a.png');
      internals.postMessage('{}');
      const labels: string[] = [internals.metadata.currentWindow.label, internals.metadata.currentWebview.label];
      const separators: string[] = [internals.plugins.path.sep, internals.plugins.path.delimiter];
      const pattern: string = internals.__SHELL_PATTERN__.pattern;
    }
    window.__SHELL_EVENT_PLUGIN_INTERNALS__?.unregisterListener('deep-link://new-url', 3);`],
  ['internals: the pattern is frozen', `
    const internals = window.__SHELL_INTERNALS__!;
    internals.__SHELL_PATTERN__.pattern = 'other'; // ✗`],
  ['internals: may be absent', `
    window.__SHELL_INTERNALS__.invoke('plugin:app|version'); // ✗`],
  ['event internals: may be absent', `
    window.__SHELL_EVENT_PLUGIN_INTERNALS__.unregisterListener('a', 1); // ✗`],

  // A payload defaults to an empty object.
  ['hide_window without a payload', `
    const nothing: null = await shell.core.invoke('hide_window');
    await shell.core.invoke('hide_window', {});`],
  ['a command with arguments still needs them', `
    await shell.core.invoke('set_tray_title'); // ✗`],

  // What the bridge converts is accepted.
  ['a Map payload', `
    await shell.core.invoke('plugin:deep-link|get_current', new Map([['a', 1]]));
    await shell.core.invoke('set_tray_title', new Map<'title', string>([['title', 'Inbox']]));
    await shell.core.invoke('plugin:x|y', {}, { headers: new Map([['X-A', 'b']]) });`],
  ['a Map payload for an app command is checked by key', `
    await shell.core.invoke('set_micro_mode', new Map<'mikro', boolean>([['mikro', true]])); // ✗`],
  ['bytes as Uint8Array or ArrayBuffer', `
    await shell.core.invoke('set_tray_image', { bytes: new Uint8Array([137, 80]) });
    await shell.core.invoke('set_tray_image', { bytes: new ArrayBuffer(8) });
    await shell.core.invoke('set_tray_image', { bytes: [137, 80] });`],
  ['bytes as text are refused', `
    await shell.core.invoke('set_tray_image', { bytes: 'PNG' }); // ✗`],
  ['header collections for the updater', `
    const update = await shell.updater.check({ headers: new Headers({ 'X-A': 'b' }) });
    await shell.updater.check({ headers: new Map([['X-A', 'b']]) });
    await shell.updater.check({ headers: [['X-A', 'b'], ['X-A', 'c']] });
    await shell.updater.check({ headers: { 'X-A': 'b' } });
    await update?.download(undefined, { headers: new Headers() });
    await update?.downloadAndInstall(undefined, { headers: new Map([['X-B', 'c']]) });`],
  ['headers must be text', `
    await shell.updater.check({ headers: 5 }); // ✗`],

  // An explicit type argument does not switch the application commands' checks off.
  ['invoke<T> with an app command name', `
    await shell.core.invoke<null>('set_tray_title', { title: 5 }); // ✗`],
  ['invoke<T> with an app command name and good arguments', `
    await shell.core.invoke<null>('set_tray_title', { title: 'x' }); // ✗`],
  ['an app command name as a plain string', `
    const name: string = 'set_tray_title';
    await shell.core.invoke(name, { title: 5 }); // ✗`],
  ['invoke<T> with a service command', `
    const version: string = await shell.core.invoke<string>('plugin:app|version');
    const answer = await shell.core.invoke<{ ok: boolean }>('plugin:x|y', [1, 2, 3]);
    const ok: boolean = answer.ok;`],
  ['app command arguments are typed', `
    await shell.core.invoke('set_micro_mode', { micro: 'true' }); // ✗`],

  // Menus: create, and what items and get answer.
  ['menu create and entries', `
    const menu: Quillet.Menu = await shell.menu.Menu.create('Menu', { text: 'More' });
    const check: Quillet.MenuItem = await shell.menu.MenuItem.create('Check', { checked: true });
    const sub: Quillet.Menu = await shell.menu.Submenu.create('Submenu');
    await menu.append([check, sub]);
    for (const [rid, kind, id] of await menu.items()) {
      const parts: [number, Quillet.MenuItemKind, string] = [rid, kind, id];
    }
    const found = await menu.get('a');
    const label: string | undefined = found?.[2];
    const removed = await menu.removeAt(0);`],
  ['menu get may answer null', `
    const menu = await shell.menu.Menu.new();
    const id: string = (await menu.get('a'))[2]; // ✗`],

  // The global API may be absent.
  ['__SHELL__ may be absent', `top:
    window.__SHELL__.core.isShell(); // ✗`],
  ['__SHELL__ after a check', `top:
    if (window.__SHELL__) window.__SHELL__.core.isShell();
    const inside: boolean | undefined = window.__SHELL__?.core.isShell();
    export {};`],

  // The module's helpers.
  ['helpers: typed listen and once', `top:
    import { isShell, ready, listen, once, NOT_IN_SHELL, type EventName } from '@quillet/page-api';
    const inside: boolean = isShell();
    const api: Quillet.Shell = await ready();
    const stop = await listen('deep-link://new-url', (event) => event.payload.join(' '));
    await stop();
    await listen('shell://resize', (event) => event.payload.width + event.payload.height);
    await once('shell://move', (event) => event.payload.x, { target: 'main' });
    await listen('shell://focus', (event) => event.payload === null);
    await listen('shell://theme-changed', (event) => event.payload === 'dark');
    const name: EventName = 'shell://drag-drop';
    const text: string = NOT_IN_SHELL;`],
  ['helpers: a payload of the wrong shape', `top:
    import { listen } from '@quillet/page-api';
    await listen('deep-link://new-url', (event) => event.payload.width); // ✗`],
  ['helpers: an unknown event name', `top:
    import { listen } from '@quillet/page-api';
    await listen('no/such-event', () => {}); // ✗`],
  ['helpers: a page adds its own events', `top:
    import { listen } from '@quillet/page-api';
    declare module '@quillet/page-api' {
      interface EventMap { 'inbox/changed': { unread: number } }
    }
    await listen('inbox/changed', (event) => event.payload.unread.toFixed());`],
  ['mock: options and handle', `top:
    import { installMock, grantedCommands, type ShellMock } from '@quillet/page-api/mock';
    const mock: ShellMock = installMock({ version: '1.0.0', update: { version: '2.0.0', notes: 'n', size: 10 } });
    mock.fireDeepLink(['quillet://inbox/1']);
    mock.moveWindow(1, 2);
    mock.checkForUpdates();
    const title: string | null = mock.state.tray.title;
    const count: number = grantedCommands.length;`],
  ['mock: an update needs a version', `top:
    import { installMock } from '@quillet/page-api/mock';
    installMock({ update: { notes: 'n' } }); // ✗`],
];

let built = null;
function program(ts) {
  if (built) return built;
  const files = new Map();
  cases.forEach(([name, code], index) => {
    const body = code.startsWith('top:') ? code.slice(4) :
      `async function page(): Promise<void> {\n  const shell = window.__SHELL__;\n  if (!shell) return;\n${code}\n}\nvoid page;\nexport {};\n`;
    const text = code.startsWith('top:') && !/\bimport\b|\bexport\b/.test(body) ? `${body}\nexport {};\n` : body;
    files.set(`/cases/case${index}.ts`, text);
  });
  const options = {
    strict: true, noEmit: true, types: [], target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler, lib: ['lib.es2022.d.ts', 'lib.dom.d.ts', 'lib.dom.iterable.d.ts'],
    paths: { '@quillet/page-api': [`${kit}/index.d.ts`], '@quillet/page-api/mock': [`${kit}/mock.d.ts`] },
  };
  const host = ts.createCompilerHost(options);
  const { readFile, fileExists, getSourceFile } = host;
  host.readFile = (file) => files.get(file) ?? readFile.call(host, file);
  host.fileExists = (file) => files.has(file) || fileExists.call(host, file);
  host.getSourceFile = (file, language, onError) =>
    files.has(file) ? ts.createSourceFile(file, files.get(file), language) : getSourceFile.call(host, file, language, onError);
  built = { files, program: ts.createProgram([`${kit}/index.d.ts`, ...files.keys()], options, host) };
  return built;
}

test('the declarations accept what the bridge accepts and refuse the rest', () => {
  assert.ok(existsSync(typescriptPath), 'TypeScript is not installed in page-api/ (run scripts/deps)');
  const ts = createRequire(import.meta.url)(typescriptPath);
  const { files, program: compiled } = program(ts);
  const byFile = new Map();
  const elsewhere = [];
  for (const diagnostic of ts.getPreEmitDiagnostics(compiled)) {
    const text = ts.flattenDiagnosticMessageText(diagnostic.messageText, ' ');
    if (diagnostic.file && files.has(diagnostic.file.fileName)) {
      const { line } = diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start);
      const list = byFile.get(diagnostic.file.fileName) ?? [];
      list.push({ line, text });
      byFile.set(diagnostic.file.fileName, list);
    } else {
      elsewhere.push(text);
    }
  }
  assert.deepEqual(elsewhere, [], 'the declarations themselves do not compile');
  const wrong = [];
  cases.forEach(([name], index) => {
    const file = `/cases/case${index}.ts`;
    const lines = files.get(file).split('\n');
    const marked = lines.findIndex((l) => l.includes('// ✗'));
    const errors = byFile.get(file) ?? [];
    if (marked < 0) {
      if (errors.length) wrong.push(`${name}: must compile, but: ${errors.map((e) => e.text).join(' | ')}`);
    } else if (errors.length === 0) {
      wrong.push(`${name}: must not compile, but it does`);
    } else if (errors.some((e) => e.line !== marked)) {
      wrong.push(`${name}: errors off the marked line: ${errors.map((e) => `${e.line}: ${e.text}`).join(' | ')}`);
    }
  });
  assert.deepEqual(wrong, []);
});

test("the opener's doc comments give its refusal texts, with and without an application", () => {
  const ts = createRequire(import.meta.url)(typescriptPath);
  const { program: compiled } = program(ts);
  const checker = compiled.getTypeChecker();
  const file = compiled.getSourceFile(`${kit}/globals.d.ts`);
  let docs = '';
  const visit = (node) => {
    if (ts.isInterfaceDeclaration(node) && node.name.text === 'Opener') {
      const symbol = checker.getSymbolAtLocation(node.name);
      docs += ts.displayPartsToString(symbol.getDocumentationComment(checker));
      const openUrl = checker.getTypeAtLocation(node).getProperty('openUrl');
      docs += '\n' + ts.displayPartsToString(openUrl.getDocumentationComment(checker));
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  assert.match(docs, /"Not allowed to open url <url>"/);
  assert.match(docs, /"Not allowed to open url <url> with <app>"/);
});
