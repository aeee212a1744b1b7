// The offline demo page: one section per feature of the page bridge, each showing what
// the call answered or the exact text it was refused with. A deep link
// "quillet://demo/selftest" makes the page go through every section by itself and
// report each result to the local server (the end-to-end tests read those requests);
// "quillet://demo/update" goes through the update section up to "Restart now".

type Section = 'app' | 'events' | 'notifications' | 'autostart' | 'links' | 'state' | 'updates';

const shell: Quillet.Shell | undefined = window.__SHELL__;

function element<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`missing element #${id}`);
  return found as T;
}

// ok: it worked. error: it failed, and should not have. expected: what the call is
// meant to get here (a refusal it is there to show, or a service this machine lacks).
type Outcome = 'ok' | 'error' | 'expected';

function show(id: string, text: string, outcome: Outcome = 'ok'): void {
  const out = element(id);
  out.textContent = text;
  out.className = outcome;
}

// Thrown by an action for an outcome that is not a success but not a fault either.
class Expected {
  constructor(readonly text: string) {}
}

// Bridge failures are strings; anything else is shown as its message.
function describe(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : JSON.stringify(error);
}

interface Expectation {
  // What an answer of null means for this call ("done" when it completed).
  done?: string;
  // The call is there to show a refusal: being refused is the expected outcome.
  refusal?: boolean;
}

function shown(value: unknown, done: string): string {
  if (value === undefined || value === null) return done;
  return typeof value === 'string' ? value : JSON.stringify(value);
}

async function attempt(id: string, what: string, action: () => Promise<unknown>,
                       expect: Expectation = {}): Promise<boolean> {
  try {
    const value = await action();
    show(id, `${what}: ${shown(value, expect.done ?? 'done')}`);
    return true;
  } catch (error) {
    if (error instanceof Expected) {
      show(id, `${what}: ${error.text}`, 'expected');
    } else if (expect.refusal) {
      show(id, `${what}: refused, as it should be: ${describe(error)}`, 'expected');
    } else {
      show(id, `${what}: ${describe(error)}`, 'error');
    }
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
  on('bad-image', async () => {
    const what = 'set_tray_image (not a PNG)';
    try {
      await invoke('set_tray_image', { bytes: [1, 2, 3] });
      show('app-result', `${what}: done; the icon stays as it was, as it should`, 'expected');
    } catch (error) {
      show('app-result', `${what}: ${describe(error)}`, 'error');
    }
  });
  on('hide', () => attempt('app-result', 'hide_window', () => invoke('hide_window', {})));
  const onTop = element<HTMLInputElement>('on-top');
  onTop.addEventListener('change', () =>
    void attempt('app-result', `set_always_on_top ${onTop.checked}`, () =>
      invoke('set_always_on_top', { on: onTop.checked })));
  const micro = element<HTMLInputElement>('micro');
  const setMicro = (on: boolean) =>
    attempt('app-result', `set_micro_mode ${on}`, async () => {
      await invoke('set_micro_mode', { micro: on });
      micro.checked = on;
      // The micro window shows only the top of the page: a bar there leads back.
      element('micro-bar').hidden = !on;
      // Micro mode turns always-on-top on: show that.
      if (on) onTop.checked = true;
      return null;
    });
  micro.addEventListener('change', () => void setMicro(micro.checked));
  on('micro-off', () => setMicro(false));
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
    if (urls.some((url) => url.startsWith('quillet://demo/update'))) void updateAndRestart();
  });
  await main.onMoved((event) => logEvent(`moved to ${event.payload.x},${event.payload.y}`));
  await main.onResized((event) => logEvent(`resized to ${event.payload.width}×${event.payload.height}`));
  await main.onFocusChanged((event) => logEvent(event.payload ? 'focused' : 'lost focus'));
  const current = await api.deepLink.getCurrent();
  if (current) logEvent(`started with deep link: ${current.join(' ')}`);
  on('stream', () => attempt('stream-result', 'stream', () => stream(api, 20)));
  on('bad-event', () => attempt('stream-result', 'emit "bad name!"', () => api.event.emit('bad name!', 1),
    { refusal: true }));
}

// ---------------------------------------------------------------- notifications
// Permission is granted while the desktop has a notification server to show them.
const NO_SERVER = 'no notification server is running, so nothing could be shown';

function showPermission(word: string): void {
  if (word === 'granted') show('permission', 'granted');
  else show('permission', `${word}: ${NO_SERVER}`, 'expected');
}

async function setUpNotifications(api: Quillet.Shell): Promise<void> {
  try {
    showPermission((await api.notification.isPermissionGranted()) ? 'granted' : 'denied');
  } catch (error) {
    show('permission', describe(error), 'error');
  }
  const send = (sound: boolean) =>
    attempt('notify-result', sound ? 'notification with sound' : 'notification', async () => {
      // Asked afresh each time: a notification server may have started (or ended) since.
      const word = await api.notification.requestPermission();
      showPermission(word);
      if (word !== 'granted') throw new Expected(`not sent, permission is ${word}: ${NO_SERVER}`);
      // The page learns nothing of the delivery itself, so it claims no more than this.
      api.notification.sendNotification({
        title: 'Quillet demo',
        body: sound ? 'With the default sound.' : 'Silent.',
        sound: sound ? 'NSUserNotificationDefaultSoundName' : undefined,
      });
      return 'asked the system to show it';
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
  // The program answers once the system took the URL (or says why it could not); it
  // cannot know whether a browser window showed it.
  on('open-link', () => attempt('links-result', 'open https://example.com/', () =>
    api.opener.openUrl('https://example.com/'), { done: 'asked the system to open it in the browser' }));
  // Outside the page's scope: refused with the opener's text.
  on('open-file-link', () => attempt('links-result', 'open file:///etc/hostname', () =>
    api.opener.openUrl('file:///etc/hostname'), { refusal: true }));
  on('reveal', () => attempt('links-result', 'reveal', async () => {
    const folder = await api.path.appConfigDir();
    await api.opener.revealItemInDir(folder);
    return `asked the file manager to show ${folder}`;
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
      show('geometry', describe(error), 'error');
    }
  };
  await main.onMoved(() => void refresh());
  await main.onResized(() => void refresh());
  await refresh();
  // The state commands are the program's own: the page is refused, and shows why.
  try {
    show('state-file', await api.windowState.filename());
  } catch (error) {
    show('state-file', `refused, as it should be: ${describe(error)}`, 'expected');
  }
}

// ---------------------------------------------------------------- updates
let pending: Quillet.Update | null = null;

// The tray menu's "Check for Updates…" shows the window wherever the page was
// scrolled: the answer is brought into view.
function revealUpdates(): void {
  const section = element<HTMLDetailsElement>('section-updates');
  section.open = true;
  section.scrollIntoView({ block: 'start' });
}

async function checkForUpdates(api: Quillet.Shell): Promise<string> {
  revealUpdates();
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
  // The tray menu's "Check for Updates…" lands here.
  window.__quilletCheckUpdates = async () => {
    revealUpdates();
    await attempt('update-result', 'check', () => checkForUpdates(api));
    revealUpdates();
  };
  on('check', () => attempt('update-result', 'check', () => checkForUpdates(api)));
  on('download', () => attempt('update-result', 'install', downloadAndInstall));
  // Answers only if the restart failed: a restarted program never answers.
  on('restart', () => attempt('update-result', 'restart', () => api.process.relaunch()));
}

// ---------------------------------------------------------------- self-test
// Goes through the sections as a person would and reports each outcome to the server
// that served the page, as GET /selftest?section=..&state=ok|error&text=.. requests.
async function report(section: Section, outputId: string): Promise<void> {
  const out = element(outputId);
  const state = out.className === 'error' || out.className === 'expected' ? out.className : 'ok';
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

// The update section as a person goes through it: check, download and install, then
// "Restart now". The restarted copy reports its version when its page is ready.
async function updateAndRestart(): Promise<void> {
  revealUpdates();
  await step('updates', 'update-result', () => click('check'));
  if (pending) await step('updates', 'update-result', () => click('download'));
  if (!element('restart').hidden) click('restart');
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
    show('bridge', 'not inside Quillet: the bridge is missing', 'error');
    return;
  }
  show('bridge', 'ready');
  setUpApp(shell);
  setUpLinks(shell);
  setUpUpdates(shell);
  const version = await shell.app.getVersion().catch((error: unknown) => {
    show('version', describe(error), 'error');
    return '';
  });
  if (version) show('version', version);
  const results = await Promise.allSettled([
    setUpEvents(shell),
    setUpNotifications(shell),
    setUpAutostart(shell),
    setUpState(shell),
  ]);
  for (const result of results) if (result.status === 'rejected') logEvent(`set-up failed: ${describe(result.reason)}`);
  // Tells a waiting self-test that the listeners are in place, and which version runs.
  await fetch(`/selftest?${new URLSearchParams({ section: 'ready', state: 'ok', text: version })}`).catch(() => {});
}

void start();
