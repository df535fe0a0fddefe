import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { extraInfoArgs, installArgs, profileValue } from '../js/profile.js';
import { formatSpeed } from '../js/speed.js';
import { throttle } from '../js/throttle.js';
import { createTracker, traceUrlFor } from '../js/tracker.js';
import { unwrapPayload, createBridge } from '../js/bridge.js';
import { createFakeClock, settle } from './support/fake-clock.mjs';

const shippedInfo = JSON.parse(readFileSync(new URL('../profile/appInfo.json', import.meta.url), 'utf8'));

test('profileValue takes a present top-level value, else the "mac" value', () => {
  const info = {
    name: 'Top', empty: '', zero: 0, off: false, nothing: null, obj: {}, list: [], yes: true,
    mac: { name: 'Mac', empty: 'mac-empty', zero: 'mac-zero', off: 'mac-off', nothing: 'mac-null', missing: 'mac-only', obj: 'mac-obj' },
    win: { winOnly: 'never' },
  };
  const cases = [
    ['name', 'Top'], ['empty', 'mac-empty'], ['zero', 'mac-zero'], ['off', 'mac-off'], ['nothing', 'mac-null'],
    ['missing', 'mac-only'], ['obj', {}], ['list', []], ['yes', true], ['winOnly', undefined], ['absent', undefined],
  ];
  for (const [key, value] of cases) assert.deepEqual(profileValue(info, key), value, key);
  // The "mac" value is taken as it is, also when it is empty.
  assert.equal(profileValue({ name: '', mac: { name: '' } }, 'name'), '');
  assert.equal(profileValue({ mac: { zero: 0 } }, 'zero'), 0);
  assert.equal(profileValue({ mac: 'not a section' }, 'name'), undefined);
});

test('install arguments come from the shipped profile, a top-level feedURL overrides the "mac" one', () => {
  assert.deepEqual(installArgs(shippedInfo), {
    name: 'Olvenna',
    appId: 'com.olvenna.vantrel',
    feedUrl: 'https://www.olvenna.example/update/latest-mac.yml',
    business: 'video',
    product: 'vantrel',
    brand: 'olvenna',
  });
  const overridden = installArgs({ ...shippedInfo, feedURL: 'https://feeds.example/x.yml' });
  assert.equal(overridden.feedUrl, 'https://feeds.example/x.yml');
  const withoutId = JSON.parse(JSON.stringify(installArgs({ ...shippedInfo, appId: '' })));
  assert.equal(withoutId.appId, undefined, 'an empty identity value without a "mac" one leaves the key out');
  assert.equal('appId' in withoutId, false);
  const emptyFeed = installArgs({ ...shippedInfo, mac: { ...shippedInfo.mac, feedURL: '' } });
  assert.equal(emptyFeed.feedUrl, '', 'an empty "mac" feedURL is still passed (the feed location may replace it)');
});

test('extra application information is written only when present, as compact JSON', () => {
  assert.equal(extraInfoArgs(shippedInfo), null);
  assert.equal(extraInfoArgs({ ...shippedInfo, extraInfo: '' }), null);
  assert.deepEqual(extraInfoArgs({ ...shippedInfo, extraInfo: { channel: 'web', n: [1, 2] } }), {
    name: 'Olvenna',
    info: '{"channel":"web","n":[1,2]}',
  });
});

test('the speed text has two decimals and switches to MB/s above 1000 KB/s', () => {
  const cases = [
    [0, 1000, '0.00 KB/s'],
    [812.4 * 1024 * 2, 2000, '812.40 KB/s'],
    [1000 * 1024, 1000, '1000.00 KB/s'],
    [1000.5 * 1024, 1000, '0.98 MB/s'],
    [1.25 * 1024 * 1024 * 4, 4000, '1.25 MB/s'],
    [5000, 0, '0.00 KB/s'],
  ];
  for (const [bytes, ms, text] of cases) assert.equal(formatSpeed(bytes, ms), text, `${bytes} B in ${ms} ms`);
});

test('the throttle runs the first call at once and the latest of a burst when the window ends', () => {
  const clock = createFakeClock();
  const seen = [];
  const run = throttle((v) => seen.push([v, clock.now() - 1_700_000_000_000]), 150, clock);
  run(1);
  clock.advance(10); run(2);
  clock.advance(50); run(3);
  clock.advance(50); run(4);
  assert.deepEqual(seen, [[1, 0]]);
  clock.advance(40);
  assert.deepEqual(seen, [[1, 0], [4, 150]]);
  clock.advance(100); run(5);
  clock.advance(49);
  assert.deepEqual(seen.length, 2, 'a call inside the window after a trailing run waits too');
  clock.advance(1);
  assert.deepEqual(seen.at(-1), [5, 300]);
  clock.advance(1000); run(6);
  assert.deepEqual(seen.at(-1), [6, 1300], 'after a quiet period the next call is immediate');
  run(7); run.cancel();
  clock.advance(1000);
  assert.deepEqual(seen.at(-1), [6, 1300], 'cancel drops the pending call');
  run(8); run(9); run.flush();
  assert.deepEqual(seen.at(-1), [9, 2300], 'flush runs the pending call at once');
  run(10);
  assert.deepEqual(seen.at(-1), [10, 2300], 'and closes the window');
  run.flush();
  assert.equal(seen.length, 7, 'nothing pending: flush runs nothing');
});

test('tracking reports each new state once, to the profile page or the override', () => {
  const trace = shippedInfo.mac.trace;
  assert.equal(traceUrlFor('Parsing', '', trace), undefined);
  assert.equal(traceUrlFor('Installing', '', trace), trace.install);
  assert.equal(traceUrlFor('Parsing', 'https://t.example/p?x=1', trace), 'https://t.example/p?x=1');

  let override = '';
  const posted = [];
  const tracker = createTracker({
    post: (url) => posted.push(url), now: () => 42, getOverride: () => override, getTrace: () => trace,
  });
  for (const s of ['Parsing', 'Downloading', 'Downloading', 'Installing', 'success']) tracker.track(s);
  assert.deepEqual(posted, [
    `${trace.download}?state=Downloading&nocache=42`,
    `${trace.install}?state=Installing&nocache=42`,
    `${trace.success}?state=success&nocache=42`,
  ]);
  override = 'https://t.example/p?x=1';
  posted.length = 0;
  for (const s of ['Parsing', 'Downloading', 'error']) tracker.track(s);
  assert.deepEqual(posted, [
    'https://t.example/p?x=1?state=Parsing&nocache=42',
    'https://t.example/p?x=1?state=Downloading&nocache=42',
    'https://t.example/p?x=1?state=error&nocache=42',
  ]);

  const logged = [];
  const failing = createTracker({
    post: () => { throw new Error('gone'); }, now: () => 1, getOverride: () => 'u', getTrace: () => trace,
    log: { log: (...a) => logged.push(a[0]) },
  });
  failing.track('Parsing');
  assert.deepEqual(logged, ['can not postStateToTracker']);
});

test('the bridge accepts both listen variants and every payload form', async () => {
  assert.deepEqual(unwrapPayload({ event: 'install_finished', payload: { error: false, message: null } }), { error: false, message: null });
  assert.deepEqual(unwrapPayload('{"state":"Parsing"}'), { state: 'Parsing' });
  assert.deepEqual(unwrapPayload({ state: 'Parsing' }), { state: 'Parsing' });

  for (const variant of ['promise', 'function']) {
    let handler = null;
    let unlistened = 0;
    const api = {
      invoke: async () => null,
      listen: (event, h) => {
        handler = h;
        const unlisten = () => { unlistened += 1; };
        return variant === 'promise' ? Promise.resolve(unlisten) : unlisten;
      },
    };
    const got = [];
    const unlisten = await createBridge(api).listen('install_state_changed', (p) => got.push(p));
    handler({ event: 'install_state_changed', payload: { state: 'Installing' } });
    unlisten();
    assert.deepEqual(got, [{ state: 'Installing' }], variant);
    assert.equal(unlistened, 1, variant);
  }
  const thrower = createBridge({ invoke: () => { throw new Error('boom'); }, listen: () => () => {} });
  await assert.rejects(thrower.invoke('init'), /boom/);
  await settle();
});
