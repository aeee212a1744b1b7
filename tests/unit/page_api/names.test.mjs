// Every namespace, function, class method and constant that the page scripts put on
// `window.__SHELL__` at run time must be in the page API's declarations: the names are
// read from the real scripts in a fresh JS context, and each becomes one property
// access that the TypeScript compiler checks against page-api/index.d.ts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { webcrypto } from 'node:crypto';
import vm from 'node:vm';
import { apiScripts, relayPath, transportPath } from '../../support/page_scripts.mjs';

const source = process.env.QUILLET_SOURCE_DIR;
const js = `${source}/src/shell/js`;
const declarations = `${source}/page-api/index.d.ts`;
const typescriptPath = `${source}/page-api/node_modules/typescript`;

function runtimeShell() {
  const transport = readFileSync(transportPath, 'utf8')
    .replace('"__SHELL_INVOKE_KEY_VALUE__"', JSON.stringify('k'.repeat(40)))
    .replace('"__SHELL_WINDOW_LABEL_VALUE__"', JSON.stringify('main'));
  const apis = apiScripts.map(([, file]) => readFileSync(file, 'utf8'));
  const window = {
    console: { warn() {}, log() {} }, crypto: webcrypto, setInterval, clearInterval, setTimeout,
    addEventListener() {}, fetch: () => new Promise(() => {}),
  };
  window.window = window;
  vm.createContext(window);
  for (const script of [transport, ...apis]) vm.runInContext(script, window);
  return vm.runInContext('window.__SHELL__', window);
}

const isClass = (value) => typeof value === 'function' && /^class[\s{]/.test(Function.prototype.toString.call(value));
const internal = (name) => name.startsWith('__') || name === 'constructor';

// "updater.check", "updater.Update.prototype.download", "event.ShellEvent.WINDOW_MOVED" ...
function runtimeNames(shell) {
  const names = [];
  for (const [namespace, members] of Object.entries(shell)) {
    names.push(namespace);
    for (const [name, value] of Object.entries(members)) {
      const here = `${namespace}.${name}`;
      names.push(here);
      if (isClass(value)) {
        for (const key of Object.getOwnPropertyNames(value))
          if (!['length', 'name', 'prototype'].includes(key) && !internal(key)) names.push(`${here}.${key}`);
        for (const key of Object.getOwnPropertyNames(value.prototype))
          if (!internal(key)) names.push(`${here}.prototype.${key}`);
      } else if (value && typeof value === 'object') {
        for (const key of Object.keys(value)) names.push(`${here}.${key}`);
      }
    }
  }
  return names;
}

test('every name on window.__SHELL__ is declared in page-api/index.d.ts', () => {
  assert.ok(existsSync(typescriptPath), `TypeScript is not installed in page-api/ (run scripts/deps)`);
  const ts = createRequire(import.meta.url)(typescriptPath);
  const names = runtimeNames(runtimeShell());
  assert.ok(names.length > 200, `only ${names.length} names found on __SHELL__`);

  const probeName = '/probe/names.ts';
  const probe = names.map((name) => `void window.__SHELL__!.${name};`).join('\n') + '\n';
  const options = { strict: true, noEmit: true, types: [], lib: ['lib.es2022.d.ts', 'lib.dom.d.ts'] };
  const host = ts.createCompilerHost(options);
  const readFile = host.readFile.bind(host);
  const fileExists = host.fileExists.bind(host);
  host.readFile = (file) => (file === probeName ? probe : readFile(file));
  host.fileExists = (file) => file === probeName || fileExists(file);
  host.getSourceFile = ((getSourceFile) => (file, language, onError) =>
    file === probeName ? ts.createSourceFile(file, probe, language) : getSourceFile(file, language, onError))(
    host.getSourceFile.bind(host));
  const program = ts.createProgram([declarations, probeName], options, host);
  const missing = [];
  const other = [];
  for (const diagnostic of ts.getPreEmitDiagnostics(program)) {
    const text = ts.flattenDiagnosticMessageText(diagnostic.messageText, '\n');
    if (diagnostic.file && diagnostic.file.fileName === probeName) {
      const { line } = diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start);
      missing.push(`${names[line]}: ${text}`);
    } else {
      other.push(text);
    }
  }
  assert.deepEqual(other, [], 'the declarations themselves do not compile');
  assert.deepEqual(missing, [], 'names present at run time but not declared');
});
