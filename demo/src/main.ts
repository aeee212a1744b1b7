// The offline demo page: one section per feature of the page bridge, each showing what
// the call answered or the exact text it was refused with. A deep link
// "quillet://demo/selftest" makes the page go through every section by itself and
// report each result to the local server (the end-to-end test reads those requests).

type Section = 'app' | 'events' | 'notifications' | 'autostart' | 'links' | 'state' | 'updates';

const shell: Quillet.Shell | undefined = window.__SHELL__;

function element<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`missing element #${id}`);
  return found as T;
}

function show(id: string, text: string, failed = false): void {
  const out = element(id);
  out.textContent = text;
  out.className = failed ? 'error' : 'ok';
}

// Bridge failures are strings; anything else is shown as its message.
function describe(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : JSON.stringify(error);
}

async function attempt(id: string, what: string, action: () => Promise<unknown>): Promise<boolean> {
  try {
    const value = await action();
    show(id, `${what}: ${value === undefined || value === null ? 'done' : JSON.stringify(value)}`);
    return true;
  } catch (error) {
    show(id, `${what}: ${describe(error)}`, true);
    return false;
  }
}

const log: string[] = [];
function logEvent(line: string): void {
  log.push(`${new Date().toLocaleTimeString()}  ${line}`);
  const view = element('log');
  view.textContent = log.slice(-200).join('\n');
  view.scrollTop = view.scrollHeight;
}

function on(id: string, handler: () => unknown): void {
  element(id).addEventListener('click', () => void handler());
}

// ---------------------------------------------------------------- window and tray
// A small picture for the tray, drawn here and sent as PNG bytes.
async function picture(kind: string): Promise<number[]> {
  const canvas = element<HTMLCanvasElement>('canvas');
  const context = canvas.getContext('2d');
  if (!context) throw new Error('no 2D canvas');
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.fillStyle = kind === 'sun' ? '#f2b705' : kind === 'moon' ? '#c9d3e8' : '#2a8a3a';
  context.beginPath();
  context.arc(22, 21, kind === 'dot' ? 8 : 16, 0, Math.PI * 2);
  context.fill();
  if (kind === 'moon') {
    context.globalCompositeOperation = 'destination-out';
    context.beginPath();
    context.arc(30, 15, 14, 0, Math.PI * 2);
    context.fill();
    context.globalCompositeOperation = 'source-over';
  }
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) throw new Error('the canvas gave no PNG');
  return Array.from(new Uint8Array(await blob.arrayBuffer()));
}

function setUpApp(api: Quillet.Shell): void {
  const { invoke } = api.core;
  on('set-title', () => attempt('app-result', 'set_tray_title', () =>
    invoke('set_tray_title', { title: element<HTMLInputElement>('title').value })));
  on('clear-title', () => attempt('app-result', 'set_tray_title ""', () => invoke('set_tray_title', { title: '' })));
  for (const button of document.querySelectorAll<HTMLButtonElement>('[data-picture]')) {
    const kind = button.dataset.picture ?? 'dot';
    button.addEventListener('click', () =>
      void attempt('app-result', `set_tray_image ${kind}`, async () =>
        invoke('set_tray_image', { bytes: await picture(kind) })));
  }
  // Bytes that are not a PNG: the command answers null and leaves the icon as it was.
  on('bad-image', () => attempt('app-result', 'set_tray_image (not a PNG)', () =>
    invoke('set_tray_image', { bytes: [1, 2, 3] })));
  on('hide', () => attempt('app-result', 'hide_window', () => invoke('hide_window', {})));
  const onTop = element<HTMLInputElement>('on-top');
  onTop.addEventListener('change', () =>
    void attempt('app-result', `set_always_on_top ${onTop.checked}`, () =>
      invoke('set_always_on_top', { on: onTop.checked })));
  const micro = element<HTMLInputElement>('micro');
  micro.addEventListener('change', () =>
    void attempt('app-result', `set_micro_mode ${micro.checked}`, async () => {
      await invoke('set_micro_mode', { micro: micro.checked });
      // Micro mode turns always-on-top on: show that.
      if (micro.checked) onTop.checked = true;
      return null;
    }));
}

// ---------------------------------------------------------------- events
async function stream(api: Quillet.Shell, count: number): Promise<string> {
  const received: number[] = [];
  let done: () => void = () => {};
  const all = new Promise<void>((resolve) => (done = resolve));
  const stop = await api.event.listen<{ n: number }>('demo/number', (event) => {
    received.push(event.payload.n);
    if (received.length === count) done();
  });
  try {
    for (let n = 1; n <= count; n++) await api.event.emit('demo/number', { n });
    await Promise.race([all, new Promise((resolve) => setTimeout(resolve, 5000))]);
  } finally {
    await stop();
  }
  const inOrder = received.every((n, i) => n === i + 1);
  if (received.length !== count || !inOrder) throw `received ${received.join(',')} of ${count}`;
  return `${count} events received in order`;
}

async function setUpEvents(api: Quillet.Shell): Promise<void> {
  const main = api.window.getCurrentWindow();
  await api.deepLink.onOpenUrl((urls) => {
    logEvent(`deep link: ${urls.join(' ')}`);
    if (urls.some((url) => url.startsWith('quillet://demo/selftest'))) void selfTest();
  });
  await main.onMoved((event) => logEvent(`moved to ${event.payload.x},${event.payload.y}`));
  await main.onResized((event) => logEvent(`resized to ${event.payload.width}×${event.payload.height}`));
  await main.onFocusChanged((event) => logEvent(event.payload ? 'focused' : 'lost focus'));
  const current = await api.deepLink.getCurrent();
  if (current) logEvent(`started with deep link: ${current.join(' ')}`);
  on('stream', () => attempt('stream-result', 'stream', () => stream(api, 20)));
  on('bad-event', () => attempt('stream-result', 'emit "bad name!"', () => api.event.emit('bad name!', 1)));
}

// ---------------------------------------------------------------- notifications
async function setUpNotifications(api: Quillet.Shell): Promise<void> {
  const granted = await api.notification.isPermissionGranted().catch(describe);
  show('permission', typeof granted === 'boolean' ? (granted ? 'granted' : 'denied') : granted, granted !== true);
  const send = (sound: boolean) =>
    attempt('notify-result', sound ? 'notification with sound' : 'notification', async () => {
      api.notification.sendNotification({
        title: 'Quillet demo',
        body: sound ? 'With the default sound.' : 'Silent.',
        sound: sound ? 'NSUserNotificationDefaultSoundName' : undefined,
      });
      return 'posted';
    });
  on('notify', () => send(false));
  on('notify-sound', () => send(true));
}

// ---------------------------------------------------------------- launch at login
async function setUpAutostart(api: Quillet.Shell): Promise<void> {
  const box = element<HTMLInputElement>('autostart');
  const refresh = () => attempt('autostart-result', 'enabled', async () => {
    const enabled = await api.autostart.isEnabled();
    box.checked = enabled;
    return enabled;
  });
  box.addEventListener('change', () =>
    void attempt('autostart-result', box.checked ? 'enable' : 'disable', () =>
      box.checked ? api.autostart.enable() : api.autostart.disable()).then(refresh));
  await refresh();
}

// ---------------------------------------------------------------- links
function setUpLinks(api: Quillet.Shell): void {
  on('open-link', () => attempt('links-result', 'open https://example.com/', () =>
    api.opener.openUrl('https://example.com/')));
  // Outside the page's scope: refused with the opener's text.
  on('open-file-link', () => attempt('links-result', 'open file:///etc/hostname', () =>
    api.opener.openUrl('file:///etc/hostname')));
  on('reveal', () => attempt('links-result', 'reveal', async () => {
    const folder = await api.path.appConfigDir();
    await api.opener.revealItemInDir(folder);
    return folder;
  }));
}

// ---------------------------------------------------------------- window geometry
async function setUpState(api: Quillet.Shell): Promise<void> {
  const main = api.window.getCurrentWindow();
  const refresh = async () => {
    try {
      const [position, size] = await Promise.all([main.outerPosition(), main.outerSize()]);
      show('geometry', `${size.width}×${size.height} at ${position.x},${position.y} (saved when Quillet quits)`);
    } catch (error) {
      show('geometry', describe(error), true);
    }
  };
  await main.onMoved(() => void refresh());
  await main.onResized(() => void refresh());
  await refresh();
  // The state commands are the program's own: the page is refused, and shows why.
  try {
    show('state-file', await api.windowState.filename());
  } catch (error) {
    show('state-file', describe(error), true);
  }
}

// ---------------------------------------------------------------- updates
let pending: Quillet.Update | null = null;

async function checkForUpdates(api: Quillet.Shell): Promise<string> {
  element<HTMLDetailsElement>('section-updates').open = true;
  if (pending) await pending.close().catch(() => {});
  pending = null;
  element('update-prompt').hidden = true;
  const update = await api.updater.check({ timeout: 30000 });
  if (!update) return 'no newer version';
  pending = update;
  show('update-version', update.version);
  element('update-notes').textContent = update.body ?? '';
  element('update-prompt').hidden = false;
  element<HTMLProgressElement>('progress').value = 0;
  return `version ${update.version} is available`;
}

async function downloadAndInstall(): Promise<string> {
  const update = pending;
  if (!update) throw 'no update to install';
  const bar = element<HTMLProgressElement>('progress');
  let total = 0;
  let received = 0;
  await update.download((event) => {
    if (event.event === 'Started') {
      total = event.data.contentLength ?? 0;
      logEvent(`update download started (${total || 'unknown'} bytes)`);
    } else if (event.event === 'Progress') {
      received += event.data.chunkLength;
      if (total > 0) bar.value = received / total;
    } else {
      bar.value = 1;
      logEvent(`update download finished (${received} bytes)`);
    }
  });
  await update.install();
  element('restart').hidden = false;
  return `installed ${update.version}; restart to run it`;
}

function setUpUpdates(api: Quillet.Shell): void {
  void attempt('version', 'running', () => api.app.getVersion());
  // The tray menu's "Check for Updates…" lands here.
  window.__quilletCheckUpdates = () => attempt('update-result', 'check', () => checkForUpdates(api));
  on('check', () => attempt('update-result', 'check', () => checkForUpdates(api)));
  on('download', () => attempt('update-result', 'install', downloadAndInstall));
  on('restart', () => attempt('update-result', 'restart', () => api.process.relaunch()));
}

// ---------------------------------------------------------------- self-test
// Goes through the sections as a person would and reports each outcome to the server
// that served the page, as GET /selftest?section=..&state=ok|error&text=.. requests.
async function report(section: Section, outputId: string): Promise<void> {
  const out = element(outputId);
  const state = out.className === 'error' ? 'error' : 'ok';
  const query = new URLSearchParams({ section, state, text: out.textContent ?? '' });
  await fetch(`/selftest?${query}`).catch(() => {});
}

function click(id: string): void {
  element(id).click();
}

async function settled(outputId: string, previous: string): Promise<void> {
  for (let i = 0; i < 300 && (element(outputId).textContent ?? '') === previous; i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function step(section: Section, outputId: string, action: () => void): Promise<void> {
  const before = element(outputId).textContent ?? '';
  action();
  await settled(outputId, before);
  await report(section, outputId);
}

let selfTesting = false;
async function selfTest(): Promise<void> {
  if (selfTesting) return;
  selfTesting = true;
  for (const details of document.querySelectorAll('details')) details.open = true;
  await step('app', 'app-result', () => click('set-title'));
  await step('app', 'app-result', () => document.querySelector<HTMLButtonElement>('[data-picture=sun]')?.click());
  await step('app', 'app-result', () => click('bad-image'));
  await step('events', 'stream-result', () => click('stream'));
  await step('events', 'stream-result', () => click('bad-event'));
  await step('notifications', 'notify-result', () => click('notify'));
  await step('autostart', 'autostart-result', () => click('autostart'));
  await step('links', 'links-result', () => click('open-file-link'));
  await report('state', 'geometry');
  await report('state', 'state-file');
  await step('updates', 'update-result', () => click('check'));
  if (pending) await step('updates', 'update-result', () => click('download'));
  await fetch('/selftest?section=done&state=ok&text=').catch(() => {});
  selfTesting = false;
}

// ---------------------------------------------------------------- start
async function start(): Promise<void> {
  if (!shell) {
    show('bridge', 'not inside Quillet: the bridge is missing', true);
    return;
  }
  show('bridge', 'ready');
  setUpApp(shell);
  setUpLinks(shell);
  setUpUpdates(shell);
  const results = await Promise.allSettled([
    setUpEvents(shell),
    setUpNotifications(shell),
    setUpAutostart(shell),
    setUpState(shell),
  ]);
  for (const result of results) if (result.status === 'rejected') logEvent(`set-up failed: ${describe(result.reason)}`);
  // Tells a waiting self-test that the listeners are in place.
  await fetch('/selftest?section=ready&state=ok&text=').catch(() => {});
}

void start();
