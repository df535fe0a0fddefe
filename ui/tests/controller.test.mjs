import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { App, RETRY_SHOWN_MS, STILL_TRYING_MS } from '../js/app.js';
import { createBridge } from '../js/bridge.js';
import { createFakeShell } from '../js/fake-bridge.js';
import { createTranslator } from '../js/i18n.js';
import { createFakeClock, settle } from './support/fake-clock.mjs';

const readJson = (path) => JSON.parse(readFileSync(new URL(path, import.meta.url), 'utf8'));
const appInfo = readJson('../profile/appInfo.json');
const appResource = readJson('../profile/appResource.json');
const trace = appInfo.mac.trace;
const T0 = 1_700_000_000_000;

// A controller on a manual shell and a manual clock, loaded and settled.
async function startApp({ scenario = 'manual', traceOverride, info = appInfo } = {}) {
  const options = new URLSearchParams(traceOverride ? { trace: traceOverride } : {});
  const shell = createFakeShell(scenario, options);
  const clock = createFakeClock(T0);
  const tables = { en: readJson('../locales/en.json') };
  const console = { lines: [], log: (...a) => console.lines.push(a.join(' ')) };
  const app = new App({ bridge: createBridge(shell, console), appInfo: info, appResource, tables, t: createTranslator(tables, 'en'), clock, log: console });
  const states = [];
  app.onChange = (s) => states.push({ ...s });
  const doc = new EventTarget();
  app.load(doc);
  await settle();
  return { app, shell, clock, console, states, doc };
}

const state = (s, extra = {}) => ({ state: s, role: null, progress: null, total_bytes: null, ...extra });
const tracked = (shell) => shell.commands('post_state_to_tracer').map((c) => c.args.url);

test('load sizes the window, logs, subscribes and starts the installation with the profile identity', async () => {
  const { shell, console } = await startApp();
  assert.deepEqual(shell.commands('setSize')[0].args, { width: 588, height: 388 });
  assert.deepEqual(shell.commands('log')[0].args, { message: 'frontend init' });
  assert.equal(shell.commands('init').length, 1);
  assert.deepEqual(shell.commands('install')[0].args, {
    name: 'Olvenna', appId: 'com.olvenna.vantrel', feedUrl: 'https://www.olvenna.example/update/latest-mac.yml',
    business: 'video', product: 'vantrel', brand: 'olvenna',
  });
  assert.equal(shell.listenerCount('install_state_changed'), 1);
  assert.equal(shell.listenerCount('install_finished'), 1);
  assert.deepEqual(console.lines.slice(0, 3), ['resize width to  588 438', 'frontend init', 'install  Olvenna']);
  const i = shell.calls.findIndex((c) => c.command === 'install');
  assert.ok(shell.calls.findIndex((c) => c.command === 'init') < i);
});

test('without an override, a successful run reports the download, install and success pages and quits 300 ms later', async () => {
  const { app, shell, clock } = await startApp();
  shell.emit('install_state_changed', state('Parsing'));
  clock.advance(200);
  shell.emit('install_state_changed', state('Downloading', { progress: 50, total_bytes: 2048 }));
  assert.equal(app.state.progressType, 'download');
  assert.equal(app.state.installInfo, 'Downloading...');
  clock.advance(200);
  shell.emit('install_state_changed', state('Installing', { role: 'subtitles', progress: 30 }));
  assert.equal(app.state.progressType, 'install');
  assert.equal(app.state.installInfo, 'Installing components, please be patient...', 'no role id');
  shell.emit('install_finished', { error: false, message: null });
  await settle();
  assert.equal(app.state.progressType, 'success');
  assert.equal(app.state.progress, 100);
  assert.deepEqual(tracked(shell), [
    `${trace.download}?state=Downloading&nocache=${T0 + 200}`,
    `${trace.install}?state=Installing&nocache=${T0 + 400}`,
    `${trace.success}?state=success&nocache=${T0 + 400}`,
  ]);
  clock.advance(299);
  assert.equal(shell.commands('quit_app').length, 0);
  clock.advance(1);
  assert.equal(shell.commands('quit_app').length, 1);
  assert.equal(shell.commands('write_extra_app_info').length, 0);
});

test('with an override every state goes to that URL, Parsing included', async () => {
  const { shell, clock } = await startApp({ traceOverride: 'https://t.example/i?a=1' });
  for (const [i, s] of ['Parsing', 'Downloading', 'Installing'].entries()) {
    clock.advance(200);
    shell.emit('install_state_changed', state(s, { progress: 1, total_bytes: 1 }));
    assert.equal(tracked(shell)[i], `https://t.example/i?a=1?state=${s}&nocache=${T0 + 200 * (i + 1)}`);
  }
  shell.emit('install_finished', { error: true, message: 'Download failed' });
  await settle();
  assert.deepEqual(tracked(shell).at(-1), `https://t.example/i?a=1?state=error&nocache=${T0 + 600}`);
});

test('a burst of state events is drawn once at its start and once with its latest payload', async () => {
  const { app, shell, clock, states } = await startApp();
  const before = states.length;
  for (let p = 1; p <= 20; p += 1) {
    shell.emit('install_state_changed', state('Downloading', { progress: p, total_bytes: 100 }));
    clock.advance(5);
  }
  assert.equal(app.state.progress, 0.8);
  clock.advance(150);
  assert.equal(app.state.progress, 16);
  assert.equal(states.length - before, 2);
});

test('one bar for the whole run: the download fills its share, unpacking continues, nothing goes back', async () => {
  const { app, shell, clock } = await startApp();
  const seen = [];
  const step = (payload) => {
    clock.advance(200);
    shell.emit('install_state_changed', payload);
    seen.push([app.state.progress, app.state.busy]);
  };
  assert.deepEqual([app.state.progress, app.state.busy], [0, true], 'a running stripe while the feed is fetched');
  step(state('Parsing'));
  step(state('Downloading', { progress: 0, total_bytes: 0 }));
  step(state('Downloading', { progress: 50, total_bytes: 1000 }));
  step(state('Downloading', { progress: 100, total_bytes: 1000 }));
  step(state('Installing', { role: 'codecs', progress: 0, total_bytes: 1000 }));
  step(state('Installing', { role: 'codecs', progress: 45, total_bytes: 1000 }));
  step(state('Downloading', { progress: 10, total_bytes: 1000 })); // a later download never moves it back
  step(state('Installing', { role: 'installer' }));
  assert.deepEqual(seen, [[0, true], [0, false], [40, false], [80, false], [80, false], [89, false], [89, false], [100, true]]);
  assert.equal(app.state.installInfo, 'Installing Olvenna, please be patient...');
  shell.emit('install_finished', { error: true, message: 'x' });
  await settle();
  app.start();
  assert.deepEqual([app.state.progress, app.state.busy], [0, true], 'a new run starts a new bar');
});

test('the speed counts this run\'s bytes only, the size and the time left follow', async () => {
  const { app, shell, clock } = await startApp();
  clock.advance(1000);
  assert.equal(app.state.downloadSpeed, '', 'no speed before a byte was counted');
  // A resumed download: half of 100 MB was on disk already.
  shell.emit('install_state_changed', state('Downloading', { progress: 50, total_bytes: 100e6 }));
  assert.equal(app.state.downloadSize, '50 of 100 MB');
  for (let s = 1; s <= 4; s += 1) {
    clock.advance(1000);
    shell.emit('install_state_changed', state('Downloading', { progress: 50 + s, total_bytes: 100e6 }));
  }
  clock.advance(1);
  clock.advance(999);
  assert.equal(app.state.downloadSpeed, '800 kB/s', 'not 50 MB in the first second');
  assert.equal(app.state.timeLeft, '60 seconds left');
  assert.equal(app.state.downloadSize, '54 of 100 MB');
  shell.emit('install_state_changed', state('Installing', { role: 'installer' }));
  clock.advance(150);
  shell.emit('install_state_changed', state('Downloading', { progress: 100, total_bytes: 100e6 }));
  clock.advance(5000);
  assert.equal(app.state.progressType, 'download');
  assert.equal(app.state.downloadSpeed, '800 kB/s', 'the meter stopped at Installing');
});

test('German figures: decimal commas', async () => {
  const shell = createFakeShell('manual');
  const clock = createFakeClock(T0);
  const tables = { de: readJson('../locales/de.json'), en: readJson('../locales/en.json') };
  const app = new App({ bridge: createBridge(shell, { log() {} }), appInfo, appResource, tables, t: createTranslator(tables, 'de'), language: 'de', clock, log: { log() {} } });
  app.load(new EventTarget());
  await settle();
  shell.emit('install_state_changed', state('Downloading', { progress: 10, total_bytes: 12.5e6 }));
  clock.advance(1000);
  shell.emit('install_state_changed', state('Downloading', { progress: 20, total_bytes: 12.5e6 }));
  clock.advance(1000);
  assert.equal(app.state.downloadSize, '2,5 von 12,5 MB');
  assert.equal(app.state.downloadSpeed, '625 kB/s');
});

test('Return on the error view retries; with the quit dialog open it does not', async () => {
  const { app, shell, doc } = await startApp();
  const press = (key) => {
    const event = new Event('keydown', { cancelable: true });
    event.key = key;
    doc.dispatchEvent(event);
    return event.defaultPrevented;
  };
  assert.equal(press('Enter'), false, 'Return means nothing while installing');
  shell.emit('install_finished', { error: true, message: 'Download failed' });
  await settle();
  app.showDialog();
  press('Enter');
  assert.equal(shell.commands('init').length, 1);
  app.hideDialog();
  assert.equal(press('Enter'), true);
  assert.equal(app.state.progressType, 'getInfo');
  await settle();
  assert.equal(shell.commands('init').length, 2);
  assert.equal(shell.commands('install').length, 2);
});

test('a failed run shows the message; Retry starts over and handles the next finish once', async () => {
  const { app, shell, clock } = await startApp();
  shell.emit('install_state_changed', state('Downloading', { progress: 10, total_bytes: 10 }));
  shell.emit('install_finished', { error: true, message: 'Failed to parse yml' });
  await settle();
  assert.equal(app.state.progressType, 'error');
  assert.equal(app.state.msg, 'Failed to parse yml');
  assert.equal(shell.listenerCount('install_finished'), 0);

  app.start();
  assert.equal(app.state.progressType, 'getInfo');
  await settle();
  assert.equal(shell.commands('init').length, 2);
  assert.equal(shell.commands('install').length, 2);
  assert.equal(shell.listenerCount('install_state_changed'), 1);
  shell.emit('install_state_changed', state('Downloading', { progress: 10, total_bytes: 10 }));
  shell.emit('install_finished', { error: false, message: null });
  shell.emit('install_finished', { error: false, message: null });
  await settle();
  clock.advance(1000);
  assert.equal(shell.commands('quit_app').length, 1);
  assert.equal(app.state.msg, '');
  // The last tracked state survives the retry: Downloading is not reported twice in a row.
  assert.deepEqual(tracked(shell).map((u) => new URL(u).searchParams.get('state')), ['Downloading', 'error', 'Downloading', 'success']);
});

test('a failed init or install call shows the error view; Retry replaces the old subscriptions', async () => {
  const failedInit = await startApp({ scenario: 'init-error' });
  assert.equal(failedInit.app.state.progressType, 'error');
  assert.equal(failedInit.shell.commands('install').length, 0);
  assert.ok(failedInit.console.lines.includes('init error init failed'));
  failedInit.app.start();
  await settle();
  assert.equal(failedInit.shell.listenerCount('install_finished'), 1);

  // After a failed run, a failed call on Retry shows the error view without the old message.
  const retried = await startApp();
  retried.shell.emit('install_finished', { error: true, message: 'Download failed' });
  await settle();
  assert.equal(retried.app.state.msg, 'Download failed');
  const invoke = retried.shell.invoke;
  retried.shell.invoke = (command, args) => (command === 'init' ? Promise.reject('init failed') : invoke(command, args));
  retried.app.start();
  await settle();
  retried.clock.advance(RETRY_SHOWN_MS); // a retry shows that it tries
  assert.equal(retried.app.state.progressType, 'error');
  assert.equal(retried.app.state.msg, '');

  const missing = await startApp({ info: { ...appInfo, appId: '', mac: { ...appInfo.mac } } });
  assert.equal(missing.app.state.progressType, 'error');
  assert.equal('appId' in missing.shell.commands('install')[0].args, false);
  missing.clock.advance(5000);
  assert.equal(missing.app.state.downloadSpeed, '', 'the speed meter stops with the failed call');
});

test('extra information is written before quitting; a failed write is logged and still quits', async () => {
  const info = { ...appInfo, extraInfo: { source: 'site', campaign: 7 } };
  const { shell, clock } = await startApp({ info });
  shell.emit('install_finished', { error: false, message: null });
  await settle();
  assert.deepEqual(shell.commands('write_extra_app_info')[0].args, { name: 'Olvenna', info: '{"source":"site","campaign":7}' });
  clock.advance(300);
  assert.equal(shell.commands('quit_app').length, 1);

  const failing = await startApp({ info });
  const invoke = failing.shell.invoke;
  failing.shell.invoke = (command, args) => (command === 'write_extra_app_info' ? Promise.reject('disk full') : invoke(command, args));
  failing.shell.emit('install_finished', { error: false, message: null });
  await settle();
  failing.clock.advance(299);
  assert.equal(failing.app.state.progressType, 'success');
  assert.equal(failing.shell.commands('quit_app').length, 0, 'the success view shows its 300 ms');
  failing.clock.advance(1);
  assert.equal(failing.shell.commands('quit_app').length, 1);
  assert.ok(failing.console.lines.includes('write_extra_app_info error disk full'));
  assert.deepEqual(failing.shell.commands('log').at(-1).args, { message: 'write_extra_app_info error: disk full' });
});

test('a close request shows the dialog', async () => {
  const { app, shell } = await startApp();
  shell.requestClose();
  assert.equal(app.state.dialogVisible, true);
  app.hideDialog();
  assert.equal(app.state.dialogVisible, false);
});

test('a state held by the throttle at the finish is drawn and tracked before the final view', async () => {
  for (const error of [false, true]) {
    const { app, shell, clock, states } = await startApp();
    shell.emit('install_state_changed', state('Downloading', { progress: 1, total_bytes: 1 }));
    shell.emit('install_state_changed', state('Installing', { role: 'installer' }));
    assert.equal(app.state.progressType, 'download', 'Installing is held back');
    shell.emit('install_finished', { error, message: error ? 'Download failed' : null });
    await settle();
    assert.deepEqual(tracked(shell).map((url) => url.replace(/&nocache=\d+$/, '')), [
      `${trace.download}?state=Downloading`,
      `${trace.install}?state=Installing`,
      `${error ? trace.error : trace.success}?state=${error ? 'error' : 'success'}`,
    ]);
    const views = states.map((s) => s.progressType).filter((v, i, all) => v !== all[i - 1]);
    assert.deepEqual(views, ['getInfo', 'download', 'install', error ? 'error' : 'success']);
    clock.advance(1000);
    assert.equal(app.state.progressType, error ? 'error' : 'success', 'nothing comes after the final view');
  }
});

test('a download shorter than the throttle still reports its page before the install page', async () => {
  const { app, shell } = await startApp();
  shell.emit('install_state_changed', state('Parsing'));
  shell.emit('install_state_changed', state('Downloading', { progress: 100, total_bytes: 10 }));
  shell.emit('install_state_changed', state('Installing', { role: 'installer' }));
  assert.equal(app.state.progressType, 'getInfo', 'the view waits for the throttle');
  assert.deepEqual(tracked(shell).map((u) => new URL(u).searchParams.get('state')), ['Downloading', 'Installing']);
});

test('a retry shows its waiting view with the stripe a moment before the error returns, and says it failed again', async () => {
  const { app, shell, clock } = await startApp();
  shell.emit('install_finished', { error: true, message: 'Download failed' });
  await settle();
  assert.deepEqual([app.state.progressType, app.state.failedRuns], ['error', 1], 'the first failure shows at once');
  app.start();
  await settle();
  clock.advance(20);
  shell.emit('install_finished', { error: true, message: 'Download failed' });
  await settle();
  assert.deepEqual([app.state.progressType, app.state.busy], ['getInfo', true], 'still trying, the stripe running');
  clock.advance(RETRY_SHOWN_MS - 21);
  assert.equal(app.state.progressType, 'getInfo');
  clock.advance(1);
  assert.deepEqual([app.state.progressType, app.state.msg, app.state.failedRuns], ['error', 'Download failed', 2]);
  assert.deepEqual(tracked(shell).map((u) => new URL(u).searchParams.get('state')), ['error'], 'the same state is reported once');
  // A retry that took longer than the moment shows its error at once.
  app.start();
  await settle();
  clock.advance(RETRY_SHOWN_MS + 1);
  shell.emit('install_finished', { error: true, message: 'Download failed' });
  await settle();
  assert.deepEqual([app.state.progressType, app.state.failedRuns], ['error', 3]);
});

test('the waiting view says it is still trying after ten seconds, and only there', async () => {
  const { app, shell, clock } = await startApp();
  clock.advance(STILL_TRYING_MS - 1);
  assert.equal(app.state.stillTrying, false);
  clock.advance(1);
  assert.equal(app.state.stillTrying, true);
  shell.emit('install_state_changed', state('Downloading', { progress: 1, total_bytes: 100 }));
  assert.equal(app.state.stillTrying, false, 'gone with the first answer');
  const quick = await startApp();
  quick.shell.emit('install_state_changed', state('Downloading', { progress: 1, total_bytes: 100 }));
  quick.clock.advance(STILL_TRYING_MS * 2);
  assert.equal(quick.app.state.stillTrying, false, 'never on another view');
});

test('OK on the success view quits at once, and only once', async () => {
  const { app, shell, clock } = await startApp();
  shell.emit('install_finished', { error: false, message: null });
  await settle();
  assert.equal(app.state.progressType, 'success');
  await app.confirmSuccess();
  assert.equal(shell.commands('quit_app').length, 1, 'at once, not 300 ms later');
  clock.advance(1000);
  assert.equal(shell.commands('quit_app').length, 1, 'the timer does not quit a second time');
});

test('an Exit during the installation is no failure: no error view and no error page for the tracking site', async () => {
  const { app, shell, clock } = await startApp();
  shell.emit('install_state_changed', state('Downloading', { progress: 10, total_bytes: 1000 }));
  app.showDialog();
  app.quit();
  // The stopped installation still ends with its finish event.
  clock.advance(200);
  shell.emit('install_state_changed', state('Downloading', { progress: 20, total_bytes: 1000 }));
  shell.emit('install_finished', { error: true, message: 'Download failed: installer: cancelled' });
  await settle();
  clock.advance(1000);
  assert.deepEqual(tracked(shell).map((u) => new URL(u).searchParams.get('state')), ['Downloading']);
  assert.notEqual(app.state.progressType, 'error');
  assert.equal(shell.commands('quit_app').length, 1);
});

test('after a resume the speed counts only this run\'s bytes, and shows nothing before it has settled', async () => {
  const { app, shell, clock } = await startApp();
  const MB = 1e6;
  const reading = (bytes) => shell.emit('install_state_changed', state('Downloading', { progress: (bytes / (600 * MB)) * 100, total_bytes: 600 * MB }));
  // The first reading of the run: a small component has begun; then the
  // application's download starts with 300 MB found on disk.
  reading(0.2 * MB);
  clock.advance(300);
  reading(300.4 * MB);
  // From here on 2 MB/s, a reading every 250 ms.
  let bytes = 300.4 * MB;
  const seen = [];
  for (let ms = 250; ms <= 12_000; ms += 250) {
    clock.advance(250);
    bytes += 0.5 * MB;
    reading(bytes);
    // Another file found whole on disk when its download starts late.
    if (ms === 6000) {
      bytes += 40 * MB;
      reading(bytes);
    }
    seen.push([ms, app.state.downloadSpeed, app.state.timeLeft]);
  }
  const shown = seen.filter(([, speed]) => speed);
  assert.ok(shown.length > 0);
  for (const [ms, speed] of shown) assert.match(speed, /^(1\.\d+|2(\.0\d*)?) MB\/s$/, `${ms} ms: ${speed}`);
  assert.equal(seen.find(([ms]) => ms === 250)[1], '', 'no figure before the rate has settled');
  const [, , left] = seen.at(-1);
  // About 236 MB to go at 2 MB/s: two minutes, not seconds.
  assert.match(left, /^[23] minutes left$/);
  assert.ok(seen.filter(([ms]) => ms >= 6000).every(([, , time]) => time), 'the time left stays through the file found late');
});

test('an Exit while a retry\'s failure is held back shows and reports nothing; a success just before an Exit is still reported', async () => {
  const { app, shell, clock } = await startApp();
  shell.emit('install_finished', { error: true, message: 'Download failed' });
  await settle();
  app.start();
  await settle();
  shell.emit('install_finished', { error: true, message: 'Download failed' });
  await settle();
  app.quit();
  clock.advance(RETRY_SHOWN_MS);
  assert.equal(app.state.progressType, 'getInfo');
  assert.deepEqual(tracked(shell).map((u) => new URL(u).searchParams.get('state')), ['error']);

  const late = await startApp();
  late.shell.emit('install_state_changed', state('Installing', { role: 'installer' }));
  late.app.quit();
  late.shell.emit('install_finished', { error: false, message: null });
  await settle();
  assert.deepEqual(tracked(late.shell).map((u) => new URL(u).searchParams.get('state')), ['Installing', 'success']);
});
