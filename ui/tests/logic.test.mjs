import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { extraInfoArgs, installArgs, profileValue } from '../js/profile.js';
import { createSpeedMeter, formatProgressSize, formatRate, formatTimeLeft } from '../js/speed.js';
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

test('rates, sizes and times left are written in 1000-byte units and in the user\'s language', () => {
  const cases = [
    [formatRate(0, 'en'), '0 kB/s'],
    [formatRate(812_400, 'en'), '812 kB/s'],
    [formatRate(1_250_000, 'en'), '1.25 MB/s'],
    [formatRate(12_500_000, 'en'), '12.5 MB/s'],
    [formatRate(1_250_000, 'de'), '1,25 MB/s'],
    [formatRate(2_000_000_000, 'en'), '2 GB/s'],
    [formatProgressSize(12_345_678, 96_000_000, '%{done} of %{total}', 'en'), '12.3 of 96 MB'],
    [formatProgressSize(12_345_678, 96_000_000, '%{done} von %{total}', 'de'), '12,3 von 96 MB'],
    [formatProgressSize(2_000_000_000, 1_500_000_000, '%{done} of %{total}', 'en'), '1.5 of 1.5 GB'],
    [formatProgressSize(400_000, 800_000, '%{done} of %{total}', 'en'), '400 of 800 kB'],
    [formatTimeLeft(125, '%{time} left', 'en'), '3 minutes left'],
    [formatTimeLeft(44, '%{time} left', 'en'), '45 seconds left'],
    [formatTimeLeft(0.3, '%{time} left', 'en'), '5 seconds left'],
    [formatTimeLeft(600, 'Noch %{time}', 'de'), 'Noch 10 Minuten'],
  ];
  for (const [text, expected] of cases) assert.equal(text, expected);
});

test('the meter counts only bytes of this run, over the last seconds, and names a time left once steady', () => {
  const meter = createSpeedMeter();
  const T = 1_000_000;
  assert.equal(meter.figures(T), null, 'nothing before a reading');
  meter.sample(0, 0, T); // the run's first event carries no size
  assert.equal(meter.figures(T + 1000), null);
  // A resumed download: 300 MB were on disk before this run.
  meter.sample(300e6, 1000e6, T);
  assert.deepEqual(meter.figures(T), null, 'no time has passed');
  meter.sample(302e6, 1000e6, T + 1000);
  const first = meter.figures(T + 1000);
  assert.equal(first.rate, 2e6, 'the bytes found on disk are no speed');
  assert.equal(first.remaining, null, 'not steady yet');
  for (let s = 2; s <= 10; s += 1) meter.sample(300e6 + s * 2e6, 1000e6, T + s * 1000);
  const steady = meter.figures(T + 10_000);
  assert.equal(steady.rate, 2e6);
  assert.equal(steady.remaining, (1000e6 - 320e6) / 2e6);
  // The rate follows the last five seconds: a faster link shows at once.
  for (let s = 11; s <= 15; s += 1) meter.sample(320e6 + (s - 10) * 10e6, 1000e6, T + s * 1000);
  assert.equal(meter.figures(T + 15_000).rate, 10e6);
  // A stalled link: the rate falls while nothing arrives.
  assert.ok(meter.figures(T + 19_000).rate < 3e6);
  meter.reset();
  assert.equal(meter.figures(T + 20_000), null);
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
