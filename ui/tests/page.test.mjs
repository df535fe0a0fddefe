// The page in headless Chromium: every view of every theme (screenshots in
// tests/artifacts/ui/), colours, the carousel's timing, the dialog, the
// retry path and the language choice. Timers run on Playwright's clock.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launch } from './support/browser.mjs';
import { serve } from './support/server.mjs';
import { RETRY_SHOWN_MS } from '../js/app.js';

const ARTIFACTS = fileURLToPath(new URL('../../tests/artifacts/ui/', import.meta.url));
const readJson = (path) => JSON.parse(readFileSync(new URL(path, import.meta.url), 'utf8'));
const resource = readJson('../profile/appResource.json');
const english = readJson('../locales/en.json');
const MB = 1024 * 1024;

let server;
let browser;

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  server = await serve();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the page on the manual fake shell with a fake clock; `theme` replaces
// the profile's theme (null removes it), `locale` is the system language,
// `profile` replaces the whole appResource, `context` adds browser context
// options (reducedMotion, deviceScaleFactor).
async function openPage({ theme, locale = 'en-US', query = '', profile, context: options = {} } = {}) {
  const context = await browser.newContext({ viewport: { width: 588, height: 388 }, locale, ...options });
  if (theme !== undefined || profile) {
    const changed = { ...(profile ?? resource) };
    if (theme !== undefined) changed.theme = theme;
    if (theme === null) delete changed.theme;
    await context.route('**/profile/appResource.json', (route) => route.fulfill({ json: changed }));
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const start = Date.parse('2024-05-01T10:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000); // from here on, time moves only by runFor
  await page.goto(`${server.url}index.html?fake=manual${query}`);
  await until(page, () => window.__fakeShell?.commands('install').length === 1 || document.querySelector('.btn-retry'));
  await page.evaluate(() => document.fonts.ready);
  page.errors = errors;
  return page;
}

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { polling: 20, timeout: 10_000 });
}

function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__fakeShell.emit(e, p), [event, payload]);
}

const downloading = (progress) => ({ state: 'Downloading', role: null, progress, total_bytes: 96 * MB });

async function shot(page, name) {
  await page.mouse.move(1, 1); // no hover colours in the pictures
  await until(page, () => [...document.images].every((img) => img.complete));
  // Settled: no fade or other finite change half-way (they run on real time).
  await until(page, () => document.getAnimations().every((a) => a.effect.getTiming().iterations === Infinity || a.playState !== 'running'));
  await page.screenshot({ path: `${ARTIFACTS}${name}.png` });
}

// The indeterminate bar's stripe runs on the page's real time: this lets it
// get well onto the track before a picture is taken.
const stripeUnderway = () => new Promise((resolve) => setTimeout(resolve, 600));

const color = (page, selector, property) =>
  page.$eval(selector, (el, p) => getComputedStyle(el)[p], property);

// The share of the track the bar's fill covers (run in the page).
function filled() {
  const el = document.querySelector('.progress-fill');
  return el.getBoundingClientRect().width / el.parentElement.getBoundingClientRect().width;
}

// Waits until the fill covers `share` of the track (after its short transition).
function fillReaches(page, share, within = 0.005) {
  return until(page, ([want, tolerance]) => {
    const el = document.querySelector('.progress-fill');
    const got = el.getBoundingClientRect().width / el.parentElement.getBoundingClientRect().width;
    return Math.abs(got - want) < tolerance;
  }, [share, within]);
}

describe('every view of every theme', () => {
  for (const theme of ['blue', 'cyan', 'green', 'orange']) {
    test(`theme ${theme}`, async () => {
      const page = await openPage({ theme });
      await shot(page, `${theme}-getInfo`);
      await page.clock.runFor(4500); // the second slide has faded in
      assert.match(await page.textContent('.waiting'), /^Retrieving installation info, please be patient\.\.\.$/);
      assert.equal(await page.$eval('.progress-track', (el) => el.classList.contains('busy')), true, 'a running stripe meanwhile');

      await emit(page, 'install_state_changed', downloading(40));
      await page.clock.runFor(1000);
      await emit(page, 'install_state_changed', downloading(45));
      await page.clock.runFor(1000);
      assert.match(await page.textContent('.status-speed'), /^\d+(\.\d+)? (kB|MB)\/s$/);
      assert.equal(await page.textContent('.status-size'), '45 of 101 MB');
      await shot(page, `${theme}-download`);

      await page.evaluate(() => window.__fakeShell.requestClose());
      await shot(page, `${theme}-dialog`);
      await page.click('.btn-continue');

      await page.clock.runFor(200);
      await emit(page, 'install_state_changed', { state: 'Installing', role: 'installer', progress: null, total_bytes: null });
      assert.equal(await page.textContent('.status-speed'), '');
      assert.equal(await page.textContent('.status-info'), 'Installing Olvenna, please be patient...');
      await stripeUnderway();
      await shot(page, `${theme}-install`);

      await emit(page, 'install_finished', { error: true, message: 'Failed to run installer' });
      await until(page, () => document.querySelector('.btn-retry'));
      assert.equal(await page.textContent('.final-text'), english['Failed to run installer']);
      assert.equal(await page.$eval('.final img', (img) => new URL(img.src).pathname), `/${theme}/error.png`);
      await until(page, () => document.querySelector('.final img').complete);
      assert.equal(await page.$eval('.final img', (img) => img.naturalWidth), 180);
      await shot(page, `${theme}-error`);

      await page.click('.btn-retry');
      await until(page, () => window.__fakeShell.commands('install').length === 2);
      await emit(page, 'install_finished', { error: false, message: null });
      await until(page, () => document.querySelector('.btn-ok'));
      assert.equal(await page.$eval('.final img', (img) => new URL(img.src).pathname), `/${theme}/succeed.png`);
      assert.equal(await page.textContent('.final-text'), 'Olvenna is installed', 'no error text of the failed run');
      await shot(page, `${theme}-success`);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

test('the cyan theme colours the bar, the buttons and the final box', async () => {
  const page = await openPage();
  await emit(page, 'install_state_changed', downloading(50));
  // The fill is the theme's darker cyan: the light one stood at 1.7:1 on its track.
  assert.equal(await color(page, '.progress-fill', 'backgroundColor'), 'rgb(20, 128, 116)');
  assert.equal(await color(page, '.progress-track', 'backgroundColor'), 'rgb(184, 249, 241)');
  await fillReaches(page, 0.4, 0.005); // half the download's share of the bar
  assert.equal(await page.$eval('.progress-track', (el) => el.getBoundingClientRect().height), 8);
  await emit(page, 'install_finished', { error: false, message: null });
  await until(page, () => document.querySelector('.btn-ok'));
  assert.equal(await color(page, '.btn-ok', 'backgroundColor'), 'rgb(20, 128, 116)', 'a cyan dark enough for white text');
  assert.equal(await color(page, '.final', 'backgroundColor'), 'rgb(245, 254, 255)');
  assert.equal(await color(page, '.final-text', 'color'), 'rgb(31, 56, 43)');
  assert.ok((await page.$eval('.btn-ok', (el) => el.getBoundingClientRect().width)) >= 163);
  await page.context().close();
});

test('a missing or unknown theme uses the blue colours and the blue pictures', async () => {
  for (const theme of [null, 'purple']) {
    const page = await openPage({ theme });
    await emit(page, 'install_state_changed', downloading(50));
    assert.equal(await color(page, '.progress-fill', 'backgroundColor'), 'rgb(7, 129, 252)');
    await emit(page, 'install_finished', { error: true, message: 'x' });
    await until(page, () => document.querySelector('.final img')?.complete);
    assert.equal(await page.$eval('.final img', (img) => new URL(img.src).pathname), '/blue/error.png');
    assert.equal(await page.$eval('.final img', (img) => img.naturalWidth), 180, `theme ${theme}: the picture loads`);
    await page.context().close();
  }
});

test('the carousel fades each slide in over 1.5 s after 3 s and loops', async () => {
  const page = await openPage();
  const at = () => page.$eval('.carousel', (el) => [el.dataset.active, el.dataset.fading]);
  const opacity = (i) => page.$eval(`.slide:nth-child(${i + 1})`, (el) => getComputedStyle(el).opacity);
  assert.deepEqual(await at(), ['0', 'false']);
  assert.equal(await page.textContent('.slide:nth-child(1) .slide-text'), resource.locale.en.slideItem00);
  assert.match(await page.$eval('.slide', (el) => getComputedStyle(el).backgroundImage), /\/swiper\/slide00\.png"\)/);
  await page.clock.runFor(2999);
  assert.deepEqual(await at(), ['0', 'false']);
  await page.clock.runFor(1);
  assert.deepEqual(await at(), ['1', 'true']);
  assert.equal(await opacity(0), '1', 'the previous slide stays opaque under the fade');
  assert.equal(await color(page, '.slide:nth-child(2)', 'transitionDuration'), '1.5s');
  await page.clock.runFor(1500);
  assert.deepEqual(await at(), ['1', 'false']);
  assert.equal(await opacity(0), '0');
  // slide 2 at 7.5 s, slide 3 at 12 s, back to the first at 16.5 s
  await page.clock.runFor(7500 - 4500);
  assert.deepEqual(await at(), ['2', 'true']);
  await page.clock.runFor(16500 - 7500 - 1);
  assert.deepEqual(await at(), ['3', 'false']);
  await page.clock.runFor(1);
  assert.deepEqual(await at(), ['0', 'true']);
  await page.context().close();
});

test('closing asks first: Continue and the close icon keep the window, Exit quits', async () => {
  const page = await openPage();
  const visible = () => page.isVisible('.dialog');
  assert.equal(await visible(), false);
  await page.evaluate(() => window.__fakeShell.requestClose());
  assert.equal(await visible(), true);
  assert.equal(await page.textContent('.dialog-text'), 'Are you sure you want to exit the installation?');
  const box = await page.$eval('.dialog', (el) => el.getBoundingClientRect().toJSON());
  assert.equal(box.width, 436);
  assert.ok(Math.abs(box.x + box.width / 2 - 294) <= 1 && Math.abs(box.y + box.height / 2 - 194) <= 1, 'centred');
  await page.click('.btn-continue');
  assert.equal(await visible(), false);
  await page.evaluate(() => window.__fakeShell.requestClose());
  await page.click('.dialog-close');
  assert.equal(await visible(), false);
  await page.evaluate(() => window.__fakeShell.requestClose());
  assert.equal(await page.textContent('.btn-quit'), 'Exit');
  await page.click('.btn-quit');
  await until(page, () => window.__fakeShell.commands('quit_app').length === 1);
  await page.context().close();
});

test('no context menu and no reload by F5; other keys pass', async () => {
  const page = await openPage();
  const prevented = await page.evaluate(() => {
    const fire = (event) => !document.body.dispatchEvent(event);
    return {
      menu: fire(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })),
      f5: fire(new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true })),
      other: fire(new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true })),
    };
  });
  assert.deepEqual(prevented, { menu: true, f5: true, other: false });
  await page.evaluate(() => { window.marker = 1; });
  await page.keyboard.press('F5');
  assert.equal(await page.evaluate(() => window.marker), 1);
  await page.context().close();
});

test('the listen variant that returns the unlisten function at once works the same', async () => {
  const page = await openPage({ query: '&listen=sync' });
  await emit(page, 'install_finished', { error: true, message: 'Download failed' });
  await until(page, () => document.querySelector('.btn-retry'));
  await page.click('.btn-retry');
  await until(page, () => window.__fakeShell.commands('install').length === 2);
  assert.equal(await page.evaluate(() => window.__fakeShell.listenerCount('install_finished')), 1);
  await page.context().close();
});

test('the system language chooses the texts', async () => {
  const cases = [
    ['de-AT', 'Installationsinformationen werden abgerufen', resource.locale.de.slideItem00],
    ['fr-CA', 'Récupération des informations d\'installation', resource.locale.fr.slideItem00],
    ['zh-HK', '正在取得安裝資訊', resource.locale.zh_TW.slideItem00],
    ['zh-CN', '正在获取安装信息', resource.locale.zh_CN.slideItem00],
    ['uk', readJson('../locales/ua.json')['Getting installation information'], resource.locale.uk.slideItem00],
    ['nb-NO', readJson('../locales/no.json')['Getting installation information'], resource.locale.en.slideItem00],
  ];
  for (const [locale, waiting, slide] of cases) {
    const page = await openPage({ locale });
    assert.ok((await page.textContent('.waiting')).startsWith(waiting), locale);
    assert.equal(await page.textContent('.slide:nth-child(1) .slide-text'), slide, locale);
    await page.context().close();
  }
});

test('the tracking page is a blank local page', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${server.url}trace.html`);
  assert.equal(await page.title(), 'Blank Window');
  assert.equal(await page.textContent('h1'), 'This is a blank window loading local file!');
  await context.close();
});

const installingApp = { state: 'Installing', role: 'installer', progress: null, total_bytes: null };
const activeClass = (page) => page.evaluate(() => document.activeElement?.className ?? null);

describe('every view in a right-to-left language and in German', () => {
  for (const locale of ['ar', 'de-DE']) {
    test(`language ${locale}`, async () => {
      const name = locale.slice(0, 2);
      const page = await openPage({ locale });
      const rtl = locale === 'ar';
      assert.equal(await page.evaluate(() => document.documentElement.dir), rtl ? 'rtl' : 'ltr');
      await shot(page, `${name}-getInfo`);
      await emit(page, 'install_state_changed', downloading(40));
      await page.clock.runFor(1000);
      await emit(page, 'install_state_changed', downloading(45));
      await page.clock.runFor(1000);
      await fillReaches(page, 0.36, 0.005);
      await shot(page, `${name}-download`);
      const info = await page.$eval('.status-info', (el) => el.getBoundingClientRect().toJSON());
      const speed = await page.$eval('.status-speed', (el) => el.getBoundingClientRect().toJSON());
      const fill = await page.$eval('.progress-fill', (el) => el.getBoundingClientRect().toJSON());
      const track = await page.$eval('.progress-track', (el) => el.getBoundingClientRect().toJSON());
      if (rtl) {
        assert.ok(info.x > speed.x, 'the status text at the right, the speed at the left');
        assert.ok(Math.abs(fill.right - track.right) < 1, 'the bar fills from the right');
      } else {
        assert.ok(info.x < speed.x);
        assert.ok(Math.abs(fill.x - track.x) < 1);
      }
      await page.evaluate(() => window.__fakeShell.requestClose());
      await shot(page, `${name}-dialog`);
      const quit = await page.$eval('.btn-quit', (el) => el.getBoundingClientRect().x);
      const go = await page.$eval('.btn-continue', (el) => el.getBoundingClientRect().x);
      assert.equal(quit > go, rtl, 'the dialog buttons are mirrored in right-to-left');
      await page.keyboard.press('Escape');
      await page.clock.runFor(200);
      await emit(page, 'install_state_changed', installingApp);
      await stripeUnderway();
      await shot(page, `${name}-install`);
      await emit(page, 'install_finished', { error: true, message: 'Download failed' });
      await until(page, () => document.querySelector('.btn-retry'));
      const table = readJson(`../locales/${rtl ? 'ar' : 'de'}.json`);
      assert.equal(await page.textContent('.final-text'), table['Download failed']);
      await shot(page, `${name}-error`);
      await page.click('.btn-retry');
      await until(page, () => window.__fakeShell.commands('install').length === 2);
      await emit(page, 'install_finished', { error: false, message: null });
      await until(page, () => document.querySelector('.btn-ok'));
      await shot(page, `${name}-success`);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

test('the quit dialog is modal: focus moves in and back, Escape continues, Tab stays inside', async () => {
  const page = await openPage();
  await emit(page, 'install_finished', { error: true, message: 'x' });
  await until(page, () => document.querySelector('.btn-retry'));
  await page.focus('.btn-retry');

  await page.evaluate(() => window.__fakeShell.requestClose());
  assert.equal(await activeClass(page), 'btn btn-primary btn-continue', 'Continue has the focus');
  const seen = [];
  for (let i = 0; i < 4; i += 1) {
    await page.keyboard.press('Tab');
    seen.push(await activeClass(page));
  }
  assert.deepEqual(seen, ['dialog-close', 'btn btn-plain btn-quit', 'btn btn-primary btn-continue', 'dialog-close']);
  for (let i = 0; i < 4; i += 1) {
    await page.keyboard.press('Shift+Tab');
    assert.ok(await page.evaluate(() => document.querySelector('.dialog').contains(document.activeElement)), 'Shift+Tab stays inside');
  }
  // Nothing behind it can be reached: the page around it is inert and the
  // overlay takes the clicks.
  assert.equal(await page.$eval('.content', (el) => el.inert), true);
  assert.equal(await page.$eval('.header', (el) => el.inert), true);
  const hit = await page.$eval('.btn-retry', (el) => {
    const r = el.getBoundingClientRect();
    return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).className;
  });
  assert.equal(hit, 'overlay');
  await page.evaluate(() => document.querySelector('.btn-retry').focus());
  assert.notEqual(await activeClass(page), 'btn btn-primary btn-retry');

  await page.focus('.btn-continue');
  await page.keyboard.press('Enter');
  assert.equal(await page.isVisible('.dialog'), false, 'Enter on Continue closes it');
  assert.equal(await activeClass(page), 'btn btn-primary btn-retry', 'the focus is back on Retry');
  assert.equal(await page.evaluate(() => window.__fakeShell.commands('install').length), 1, 'no second installation');

  await page.evaluate(() => window.__fakeShell.requestClose());
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('.dialog'), false, 'Escape means Continue');
  assert.equal(await activeClass(page), 'btn btn-primary btn-retry');
  assert.equal(await page.$eval('.content', (el) => el.inert), false);
  assert.equal(await page.evaluate(() => window.__fakeShell.commands('quit_app').length), 0);
  await page.context().close();
});

test('a control reached by the keyboard shows a ring in the theme colour', async () => {
  const page = await openPage();
  await emit(page, 'install_finished', { error: true, message: 'x' });
  await until(page, () => document.querySelector('.btn-retry'));
  const box = await page.$eval('.btn-retry', (el) => el.getBoundingClientRect().toJSON());
  const clip = { x: box.x - 6, y: box.y - 6, width: box.width + 12, height: box.height + 12 };
  await page.mouse.move(1, 1);
  await page.evaluate(() => document.activeElement.blur());
  const plain = await page.screenshot({ clip });
  await page.keyboard.press('Tab');
  if ((await activeClass(page)) !== 'btn btn-primary btn-retry') await page.keyboard.press('Tab');
  assert.equal(await activeClass(page), 'btn btn-primary btn-retry');
  assert.equal(await color(page, '.btn-retry', 'outlineStyle'), 'solid');
  assert.equal(await color(page, '.btn-retry', 'outlineColor'), 'rgb(20, 128, 116)');
  const ringed = await page.screenshot({ clip });
  await page.screenshot({ path: `${ARTIFACTS}cyan-error-focus.png` });
  assert.notDeepEqual(ringed, plain, 'the ring shows in the picture');

  await page.evaluate(() => window.__fakeShell.requestClose());
  await page.keyboard.press('Tab');
  assert.equal(await color(page, '.dialog-close', 'outlineStyle'), 'solid');
  await page.screenshot({ path: `${ARTIFACTS}cyan-dialog-focus.png` });
  await page.context().close();
});

test('two-line dialog texts fit between the bands with the spacing of one line', async () => {
  const oneLine = await openPage();
  await oneLine.evaluate(() => window.__fakeShell.requestClose());
  const measure = (page) => page.evaluate(() => {
    const box = (s) => document.querySelector(s).getBoundingClientRect();
    const text = document.querySelector('.dialog-text');
    const range = document.createRange();
    range.selectNodeContents(text);
    const glyphs = range.getBoundingClientRect();
    return {
      lines: Math.round(glyphs.height / 22),
      above: glyphs.top - box('.dialog-header').bottom,
      below: box('.dialog-footer').top - glyphs.bottom,
      body: box('.dialog-body').height,
      rightGap: box('.dialog').right - glyphs.right,
    };
  });
  const one = await measure(oneLine);
  assert.equal(one.lines, 1);
  assert.equal(one.body, 48, 'one line keeps the 48 px band');
  await oneLine.context().close();
  let twoLines = 0;
  for (const locale of ['bg', 'mk', 'el', 'vi']) {
    const page = await openPage({ locale });
    await page.evaluate(() => window.__fakeShell.requestClose());
    const m = await measure(page);
    if (locale === 'bg') await shot(page, 'bg-dialog');
    assert.ok(m.lines >= 1, locale);
    assert.ok(m.above >= one.above - 1 && m.below >= one.below - 1, `${locale}: ${JSON.stringify(m)} vs ${JSON.stringify(one)}`);
    assert.ok(m.rightGap >= 19, `${locale}: the text keeps off the right edge`);
    if (m.lines >= 2) {
      twoLines += 1;
      assert.ok(m.body >= 48 + 22, `${locale}: the band grew`);
    }
    await page.context().close();
  }
  assert.ok(twoLines >= 2, 'these translations take two lines');
});

test('Greek text comes whole from one fallback font, Latin and Cyrillic from the shipped one', async () => {
  const page = await openPage({ locale: 'el' });
  const widths = await page.evaluate(async () => {
    await document.fonts.load('14px "Nunito Sans-Regular"', 'Aa');
    const width = (text, family) => {
      const span = document.createElement('span');
      span.style.font = `14px ${family}`;
      span.textContent = text;
      document.body.append(span);
      const w = span.getBoundingClientRect().width;
      span.remove();
      return w;
    };
    const both = (text) => [width(text, '"Nunito Sans-Regular", sans-serif'), width(text, 'sans-serif')];
    return { greek: both('ΩΣΔμπΩμέγα'), latin: both('Retrieving installation'), cyrillic: both('Получение информации') };
  });
  assert.equal(widths.greek[0], widths.greek[1], 'Greek uses the fallback for every letter');
  assert.notEqual(widths.latin[0], widths.latin[1], 'Latin uses the shipped font');
  assert.notEqual(widths.cyrillic[0], widths.cyrillic[1], 'Cyrillic uses the shipped font');
  await page.context().close();
});

test('a step without a percentage keeps the bar full with a moving stripe, still without motion when asked', async () => {
  const page = await openPage();
  const stripe = () => page.$eval('.progress-stripe', (el) => {
    const r = el.getBoundingClientRect();
    const track = el.parentElement.getBoundingClientRect();
    return { share: r.width / track.width, x: r.x, shown: getComputedStyle(el).display !== 'none' };
  });
  const getInfo = await stripe();
  assert.equal(getInfo.shown, true, 'the stripe runs while the feed is fetched');
  assert.equal(await page.evaluate(filled), 0, 'on an empty track');
  await emit(page, 'install_state_changed', downloading(30));
  assert.equal((await stripe()).shown, false);
  await page.clock.runFor(200);
  await emit(page, 'install_state_changed', installingApp);
  const first = await stripe();
  assert.equal(first.shown, true);
  assert.ok(first.share > 0.2 && first.share < 0.3, `a stripe, not a full bar: ${first.share}`);
  await fillReaches(page, 1, 0.001); // the bar stays full: never backwards
  assert.equal(await page.$eval('.progress-track', (el) => el.classList.contains('full')), true);
  // CSS animations run on the page's real time, not on the test's clock.
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.notEqual((await stripe()).x, first.x, 'the stripe moves');
  await shot(page, 'cyan-install-indeterminate');
  assert.equal(await color(page, '.status-line', 'fontVariantNumeric'), 'tabular-nums');
  await page.context().close();

  const still = await openPage({ context: { reducedMotion: 'reduce' } });
  await emit(still, 'install_state_changed', installingApp);
  assert.equal(await color(still, '.progress-stripe', 'animationName'), 'none');
  assert.match(await color(still, '.progress-stripe', 'backgroundImage'), /repeating-linear-gradient/);
  await still.context().close();
});

test('pictures come at twice the density on a high-density screen, at the same size', async () => {
  const page = await openPage({ context: { deviceScaleFactor: 2 } });
  assert.match(await color(page, '.slide', 'backgroundImage'), /slide00@2x\.png/);
  await emit(page, 'install_finished', { error: true, message: 'x' });
  await until(page, () => document.querySelector('.final img')?.complete);
  const img = await page.$eval('.final img', (el) => ({
    src: new URL(el.currentSrc).pathname, w: el.getBoundingClientRect().width, h: el.getBoundingClientRect().height,
  }));
  assert.deepEqual(img, { src: '/cyan/error@2x.png', w: 180, h: 120 });
  await shot(page, 'cyan-error-2x');
  await page.context().close();

  const normal = await openPage();
  await emit(normal, 'install_finished', { error: true, message: 'x' });
  await until(normal, () => document.querySelector('.final img')?.complete);
  assert.equal(await normal.$eval('.final img', (el) => new URL(el.currentSrc).pathname), '/cyan/error.png');
  await normal.context().close();
});

test('the carousel takes the height of the profile\'s slides; the window is shown once the first view is ready', async () => {
  const profile = { ...resource, swiper: resource.swiper.map((s) => ({ ...s, height: 300 })) };
  const page = await openPage({ profile });
  assert.equal(await page.$eval('.carousel', (el) => el.getBoundingClientRect().height), 300);
  await page.clock.runFor(600); // the frames after the first paint (or the half-second limit)
  await until(page, () => window.__fakeShell.commands('show').length === 1);
  assert.equal(await page.evaluate(() => document.fonts.check('14px "Nunito Sans-Regular"')), true);
  await page.context().close();
});

// WCAG 2 contrast of two opaque colours.
function contrastOf(a, b) {
  const lum = ([r, g, b2]) => {
    const c = [r, g, b2].map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Every element that shows text (or a focus ring) with its colour and the
// colour behind it, both composited from the computed styles: alpha colours
// over the backgrounds of their ancestors. Slide captions lie on pictures
// and are left out.
function contrastSamples() {
  const parse = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = (top, bottom) => top.slice(0, 3).map((v, i) => v * top[3] + bottom[i] * (1 - top[3])).concat(1);
  const backdrop = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg && bg[3] > 0) layers.push(bg);
      if (bg && bg[3] === 1) break;
    }
    return layers.reverse().reduce((below, layer) => over(layer, below), [255, 255, 255, 1]);
  };
  const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const samples = [];
  for (const el of document.querySelectorAll('body *')) {
    if (el.closest('.slide') || !visible(el)) continue;
    const style = getComputedStyle(el);
    const ownText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (ownText) {
      const back = backdrop(el);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      samples.push({ what: `${el.className || el.tagName} text`, fg: over(parse(style.color), back), bg: back, need: large ? 3 : 4.5 });
    }
    if (el === document.activeElement && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) {
      const back = backdrop(el.parentElement);
      samples.push({ what: `${el.className} focus ring`, fg: over(parse(style.outlineColor), back), bg: back, need: 3 });
    }
  }
  return samples;
}

describe('every text and focus ring reaches WCAG AA contrast', () => {
  for (const theme of ['blue', 'cyan', 'green', 'orange']) {
    test(`theme ${theme}`, async () => {
      const page = await openPage({ theme });
      const failures = [];
      let checked = 0;
      const check = async (view) => {
        for (const { what, fg, bg, need } of await page.evaluate(contrastSamples)) {
          checked += 1;
          const ratio = contrastOf(fg, bg);
          if (ratio < need) failures.push(`${view}: ${what} ${ratio.toFixed(2)} < ${need}`);
        }
      };
      await check('getInfo');
      await emit(page, 'install_state_changed', downloading(10));
      await page.clock.runFor(1000);
      await emit(page, 'install_state_changed', downloading(20));
      await page.clock.runFor(1000);
      await check('download');
      await page.evaluate(() => window.__fakeShell.requestClose());
      await check('dialog');
      for (const button of ['.btn-quit', '.btn-continue']) {
        await page.hover(button);
        await check(`dialog, ${button} under the pointer`);
      }
      await page.keyboard.press('Tab');
      await check('dialog, close icon focused');
      await page.keyboard.press('Escape');
      await page.clock.runFor(200);
      await emit(page, 'install_state_changed', installingApp);
      await check('install');
      await emit(page, 'install_finished', { error: true, message: 'Download failed' });
      await until(page, () => document.querySelector('.btn-retry'));
      await page.keyboard.press('Tab');
      await page.keyboard.press('Shift+Tab'); // the keyboard's focus: the ring shows
      await check('error');
      await page.hover('.btn-retry');
      await check('error, Retry under the pointer');
      await page.mouse.down();
      await check('error, Retry pressed');
      await page.mouse.up();
      await page.mouse.move(1, 1);
      await emit(page, 'install_state_changed', { state: 'Parsing', role: null, progress: null, total_bytes: null });
      await page.keyboard.press('Enter');
      await until(page, () => window.__fakeShell.commands('install').length === 2);
      await emit(page, 'install_finished', { error: false, message: null });
      await until(page, () => document.querySelector('.btn-ok'));
      await check('success');
      assert.ok(checked > 20, `${checked} samples`);
      assert.deepEqual(failures, []);
      await page.context().close();
    });
  }
});

test('the keyboard works at once: Return retries, the focus stays on Retry after a retry that failed again', async () => {
  const page = await openPage();
  await emit(page, 'install_finished', { error: true, message: 'Download failed' });
  await until(page, () => document.querySelector('.btn-retry'));
  assert.equal(await activeClass(page), 'btn btn-primary btn-retry', 'Retry has the keys without a Tab');
  await page.keyboard.press('Enter');
  await until(page, () => window.__fakeShell.commands('install').length === 2);
  assert.equal(await page.evaluate(() => window.__fakeShell.commands('init').length), 2, 'one retry per Return');
  await emit(page, 'install_finished', { error: true, message: 'Download failed' });
  await page.clock.runFor(RETRY_SHOWN_MS); // a retry shows that it tries
  await until(page, () => document.querySelector('.btn-retry'));
  assert.equal(await activeClass(page), 'btn btn-primary btn-retry', 'back on Retry after the second failure');

  // The quit dialog takes the keys at once and gives them back.
  await page.evaluate(() => window.__fakeShell.requestClose());
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('.dialog'), false);
  // A failure while the dialog is open: the keys go to Retry when it closes.
  await page.keyboard.press('Enter');
  await until(page, () => window.__fakeShell.commands('install').length === 3);
  await page.evaluate(() => window.__fakeShell.requestClose());
  await emit(page, 'install_finished', { error: true, message: 'x' });
  await page.clock.runFor(RETRY_SHOWN_MS);
  await until(page, () => document.querySelector('.btn-retry'));
  assert.equal(await activeClass(page), 'btn btn-primary btn-continue', 'the open dialog keeps the keys');
  await page.keyboard.press('Escape');
  assert.equal(await activeClass(page), 'btn btn-primary btn-retry');

  await page.keyboard.press('Enter');
  await until(page, () => window.__fakeShell.commands('install').length === 4);
  await emit(page, 'install_finished', { error: false, message: null });
  await until(page, () => document.querySelector('.btn-ok'));
  assert.equal(await activeClass(page), 'btn btn-primary btn-ok');
  await page.context().close();
});

test('error texts by cause, each in plain words', async () => {
  const page = await openPage({ locale: 'de-DE' });
  const german = readJson('../locales/de.json');
  const cases = [
    ['Download failed: codecs: network error: Could not resolve host', 'Download failed'],
    ['Download failed: installer: write error: No space left on device: /c/x', 'Not enough free space'],
    ['Download failed: codecs: write error: Permission denied: /c/x', 'Disk error'],
    ['The archive codecs.7z does not contain codecs', 'Archive error'],
    ["The feed's signature does not match", 'Signature error'],
    ['Another installation is already running', 'Another installation is running'],
  ];
  for (const [message, key] of cases) {
    await emit(page, 'install_finished', { error: true, message });
    await page.clock.runFor(RETRY_SHOWN_MS);
    await until(page, (text) => document.querySelector('.final-text')?.textContent === text, german[key]);
    await page.keyboard.press('Enter');
    await until(page, () => document.querySelector('.carousel'));
  }
  await page.context().close();
});

test('animations change only transforms and opacity; captions never overlap', async () => {
  const page = await openPage();
  const animated = () => page.evaluate(() => document.getAnimations().flatMap((a) => {
    const frames = a.effect.getKeyframes();
    const props = new Set(frames.flatMap((f) => Object.keys(f)).filter((k) => !['offset', 'easing', 'composite', 'computedOffset'].includes(k)));
    if (a.transitionProperty) props.add(a.transitionProperty);
    return [...props];
  }));
  const seen = new Set();
  for (const p of await animated()) seen.add(p);
  await page.clock.runFor(3000);
  const opacity = (i) => page.$eval(`.slide:nth-child(${i + 1}) .slide-text`, (el) => getComputedStyle(el).opacity);
  for (const p of await animated()) seen.add(p);
  // Half-way through the change: the old caption is gone, the new not yet in.
  // (The change is held at 750 ms of its own time: on a busy machine it may
  // start a few hundred milliseconds late.)
  await page.evaluate(() => document.getAnimations().forEach((a) => { a.pause(); a.currentTime = 750; }));
  assert.equal(await opacity(0), '0');
  assert.equal(await opacity(1), '0');
  await page.evaluate(() => document.getAnimations().forEach((a) => a.play()));
  await emit(page, 'install_state_changed', downloading(10));
  await page.clock.runFor(200);
  await emit(page, 'install_state_changed', downloading(30));
  for (const p of await animated()) seen.add(p);
  await page.clock.runFor(200);
  await emit(page, 'install_state_changed', installingApp);
  for (const p of await animated()) seen.add(p);
  assert.ok(seen.size > 0);
  for (const p of seen) assert.ok(['transform', 'opacity'].includes(p), `animates ${p}`);
  await page.context().close();
});

// The pixels of a part of the page: { width, height, data } (RGBA rows).
async function pixelsOf(page, clip) {
  const png = await page.screenshot({ clip });
  return page.evaluate(async (base64) => {
    const blob = await (await fetch(`data:image/png;base64,${base64}`)).blob();
    const bitmap = await createImageBitmap(blob);
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    return { width: bitmap.width, height: bitmap.height, data: [...context.getImageData(0, 0, bitmap.width, bitmap.height).data] };
  }, png.toString('base64'));
}

const rgbOf = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);

describe('screen readers get every view in the user\'s language', () => {
  test('the accessibility tree of every view, in German', async () => {
    const page = await openPage({ locale: 'de-DE' });
    const german = readJson('../locales/de.json');
    const tree = () => page.locator('body').ariaSnapshot();
    assert.equal(await page.title(), 'Olvenna-Installationsprogramm', 'the window title');
    let snapshot = await tree();
    assert.match(snapshot, /- progressbar "Installationsinformationen werden abgerufen, bitte haben Sie etwas Geduld\.\.\."/);
    assert.match(snapshot, /- status: Installationsinformationen werden abgerufen, bitte haben Sie etwas Geduld\.\.\./);
    assert.match(snapshot, /- button "Bilder anhalten"/);
    assert.doesNotMatch(snapshot, new RegExp(resource.locale.de.slideItem01), 'only the shown slide');

    // The status region changes with the step, never with the figures.
    await page.evaluate(() => {
      window.statusChanges = [];
      new MutationObserver(() => window.statusChanges.push(document.querySelector('[role=status]').textContent))
        .observe(document.querySelector('[role=status]'), { childList: true, characterData: true, subtree: true });
    });
    for (let p = 40; p <= 45; p += 1) {
      await emit(page, 'install_state_changed', downloading(p));
      await page.clock.runFor(400);
    }
    snapshot = await tree();
    assert.match(snapshot, /- progressbar "Wird heruntergeladen\.\.\."/);
    assert.equal(await page.$eval('[role=progressbar]', (el) => el.getAttribute('aria-valuetext')), '45 von 101 MB');
    assert.equal(await page.$eval('[role=progressbar]', (el) => el.getAttribute('aria-valuenow')), '36');
    assert.deepEqual(await page.evaluate(() => window.statusChanges), ['Wird heruntergeladen...']);

    await page.evaluate(() => window.__fakeShell.requestClose());
    snapshot = await tree();
    assert.match(snapshot, /- alertdialog "Möchten Sie die Installation wirklich beenden\?"/);
    assert.match(snapshot, /- button "Schließen"/);
    assert.match(snapshot, /- button "Beenden"/);
    assert.match(snapshot, /- button "Fortfahren"/);
    await page.keyboard.press('Escape');

    await page.clock.runFor(200);
    await emit(page, 'install_state_changed', installingApp);
    snapshot = await tree();
    assert.match(snapshot, /- progressbar "Olvenna wird installiert, bitte haben Sie etwas Geduld\.\.\."\n/, 'no value while the stripe runs');
    assert.match(snapshot, /- status: Olvenna wird installiert, bitte haben Sie etwas Geduld\.\.\./);

    await emit(page, 'install_finished', { error: true, message: 'Download failed' });
    await until(page, () => document.querySelector('.btn-retry'));
    snapshot = await tree();
    assert.match(snapshot, new RegExp(`- alert: ${german['Download failed'].replace(/[.?]/g, '\\$&')}`));
    assert.match(snapshot, /- button "Erneut versuchen"/);

    await page.click('.btn-retry');
    await emit(page, 'install_finished', { error: true, message: 'Download failed' });
    await page.clock.runFor(RETRY_SHOWN_MS);
    await until(page, () => document.querySelector('.final-again'));
    assert.match(await tree(), /- alert: Versuch 2 ist fehlgeschlagen\. Der Download/, 'a second failure is told as such');

    await page.click('.btn-retry');
    await emit(page, 'install_finished', { error: false, message: null });
    await until(page, () => document.querySelector('.btn-ok'));
    snapshot = await tree();
    assert.match(snapshot, /- status: Olvenna ist installiert/, 'the success is announced');
    assert.match(snapshot, /- button "OK"/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('OK on the success view quits at once', async () => {
    const page = await openPage();
    await emit(page, 'install_finished', { error: false, message: null });
    await until(page, () => document.querySelector('.btn-ok'));
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.__fakeShell.commands('quit_app').length), 1);
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => window.__fakeShell.commands('quit_app').length), 1, 'once');
    await page.context().close();
  });
});

test('a retry that fails again shows its stripe first, then says so', async () => {
  const page = await openPage();
  await emit(page, 'install_finished', { error: true, message: 'Download failed' });
  await until(page, () => document.querySelector('.btn-retry'));
  assert.equal(await page.$('.final-again'), null, 'a first failure is just a failure');
  await page.click('.btn-retry');
  await emit(page, 'install_finished', { error: true, message: 'Download failed' });
  await page.clock.runFor(RETRY_SHOWN_MS - 100);
  assert.equal(await page.$eval('.progress-track', (el) => el.classList.contains('busy')), true, 'the stripe runs');
  assert.equal(await page.$('.btn-retry'), null);
  await page.clock.runFor(100);
  await until(page, () => document.querySelector('.btn-retry'));
  assert.equal(await page.textContent('.final-again'), 'Attempt 2 failed.');
  assert.equal(await page.textContent('.final-text'), english['Download failed']);
  await shot(page, 'cyan-error-again');
  await page.context().close();
});

test('the waiting view says after ten seconds that it is still trying, translated', async () => {
  const page = await openPage({ locale: 'ja' });
  assert.equal(await page.isVisible('.status-note'), false);
  await page.clock.runFor(10_000);
  assert.equal(await page.textContent('.status-note'), readJson('../locales/ja.json')['Still trying to connect, please wait...']);
  assert.match(await page.locator('body').ariaSnapshot(), /- status: 引き続き接続を試みています/);
  await shot(page, 'ja-getInfo-still-trying');
  await emit(page, 'install_state_changed', downloading(10));
  assert.equal(await page.isVisible('.status-note'), false);
  await page.context().close();
});

describe('slide captions', () => {
  test('every caption reads at 4.5:1 or more on its picture', async () => {
    for (const locale of ['en-US', 'ar']) {
      const page = await openPage({ locale });
      const failures = [];
      for (let i = 0; i < resource.swiper.length; i += 1) {
        if (i > 0) await page.clock.runFor(4500); // the next slide is in, its fade over
        await until(page, (n) => document.querySelector('.carousel').dataset.active === String(n), i);
        await until(page, () => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity));
        const selector = `.slide:nth-child(${i + 1}) .slide-text p`;
        // The lines of the text itself (not the scrim's rounded corners).
        const rects = await page.$eval(selector, (el) => {
          const rects = [];
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(node);
            rects.push(...[...range.getClientRects()].filter((r) => r.width > 2).map((r) => r.toJSON()));
          }
          return rects;
        });
        const text = rgbOf(await color(page, selector, 'color'));
        // What lies behind the letters: the same place with the letters taken away.
        const hidden = await page.addStyleTag({ content: '.slide-text, .slide-text * { color: transparent !important; text-shadow: none !important; }' });
        for (const r of rects) {
          const clip = { x: Math.ceil(r.x), y: Math.ceil(r.y), width: Math.floor(r.width) - 1, height: Math.floor(r.height) - 1 };
          const { data } = await pixelsOf(page, clip);
          let worst = Infinity;
          for (let p = 0; p < data.length; p += 4) worst = Math.min(worst, contrastOf(text, data.slice(p, p + 3)));
          if (worst < 4.5) failures.push(`${locale} slide ${i}: ${worst.toFixed(2)}`);
        }
        await hidden.evaluate((el) => el.remove());
      }
      assert.deepEqual(failures, []);
      await page.context().close();
    }
  });

  test('Arabic, Hebrew and Greek have their captions; a language without any shows English in the page\'s direction', async () => {
    for (const code of ['ar', 'he', 'el']) {
      const page = await openPage({ locale: code });
      assert.equal(await page.textContent('.slide:nth-child(1) .slide-text'), resource.locale[code].slideItem00, code);
      await page.context().close();
    }
    const page = await openPage({ locale: 'fa' });
    const caption = await page.$eval('.slide:nth-child(1) .slide-text p', (el) => {
      const box = el.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(el.lastChild.lastChild ?? el.lastChild);
      const r = [...range.getClientRects()].filter((line) => line.width > 2).at(-1); // the last line, shorter than the box
      return { text: el.textContent, lang: (el.querySelector('[lang]') ?? el).lang, direction: getComputedStyle(el).direction, right: box.right - r.right, left: r.left - box.left };
    });
    assert.equal(caption.text, resource.locale.en.slideItem00);
    assert.equal(caption.lang, 'en', 'marked as English for the screen reader and the fonts');
    assert.equal(caption.direction, 'rtl');
    assert.ok(Math.abs(caption.right) <= 1 && caption.left > 8, `set from the right: ${JSON.stringify(caption)}`);
    await shot(page, 'fa-getInfo');
    await page.context().close();
  });
});

test('Japanese and Chinese lines break between words, never inside one', async () => {
  // Where each line of an element begins, as offsets into its text.
  const lineStarts = () => window.__lineStarts = (el) => {
    const starts = [];
    let offset = 0;
    let last = null;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i += 1) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = [...range.getClientRects()].find((r) => r.width > 0);
        if (rect && !/\s/.test(node.data[i])) {
          // A new line starts below the middle of the letter before (letters
          // of two fonts on one line have different boxes).
          if (last !== null && rect.top > (last.top + last.bottom) / 2) starts.push(offset + i);
          last = rect;
        }
      }
      offset += node.data.length;
    }
    return starts;
  };
  // The offsets where a word of the engine's segmentation ends.
  const check = (page, selector, lang, widths) => page.$eval(selector, (el, [language, sizes]) => {
    const text = el.textContent;
    const bounds = new Set([0]);
    let at = 0;
    for (const s of new Intl.Segmenter(language, { granularity: 'word' }).segment(text)) bounds.add((at += s.segment.length));
    const bad = [];
    for (const width of sizes) {
      if (width) el.style.width = `${width}px`;
      const starts = window.__lineStarts(el);
      for (const s of starts) {
        if (!bounds.has(s)) bad.push(`${width}px: ${text.slice(0, s)} / ${text.slice(s)}`);
        if (/^[、。，．）」』！？…ー]/u.test(text.slice(s))) bad.push(`${width}px: a line starts with ${text[s]}`);
      }
      const lines = [0, ...starts, text.length];
      for (let i = 1; i < lines.length; i += 1) {
        if (text.slice(lines[i - 1], lines[i]).trim().length < 2) bad.push(`${width}px: a line of one character in ${text}`);
      }
    }
    el.style.width = '';
    return bad;
  }, [lang, widths]);

  const bad = [];
  for (const [locale, code] of [['ja', 'ja'], ['zh-CN', 'zh_CN'], ['zh-TW', 'zh_TW']]) {
    const page = await openPage({ locale });
    await page.evaluate(lineStarts);
    const table = readJson(`../locales/${code}.json`);
    const lang = locale.slice(0, 2);
    for (let i = 0; i < resource.swiper.length; i += 1) {
      bad.push(...(await check(page, `.slide:nth-child(${i + 1}) .slide-text p`, lang, [0, 180, 200, 150])).map((b) => `${locale} caption ${i}: ${b}`));
    }
    await page.evaluate(() => window.__fakeShell.requestClose());
    bad.push(...(await check(page, '.dialog-text', lang, [0, 200, 260])).map((b) => `${locale} dialog: ${b}`));
    await page.keyboard.press('Escape');
    for (const key of ['Failed to parse yml', 'Download failed', 'Not enough free space', 'Another installation is running', 'Disk error', 'Archive error', 'Signature error']) {
      await emit(page, 'install_finished', { error: true, message: key });
      await page.clock.runFor(RETRY_SHOWN_MS);
      await until(page, (text) => document.querySelector('.final-text')?.textContent === text, table[key]);
      bad.push(...(await check(page, '.final-text', lang, [0, 300, 240, 200])).map((b) => `${locale} ${key}: ${b}`));
      if (locale === 'ja' && key === 'Download failed') await shot(page, 'ja-error');
      await page.keyboard.press('Enter');
      await until(page, () => document.querySelector('.carousel'));
    }
    await page.context().close();
  }
  assert.deepEqual(bad, []);
});

describe('motion', () => {
  test('with reduce-motion set: no fades and no moving stripe; the slides still change', async () => {
    const page = await openPage({ context: { reducedMotion: 'reduce' } });
    await page.clock.runFor(3000);
    assert.deepEqual(await page.$eval('.carousel', (el) => [el.dataset.active, el.dataset.fading]), ['1', 'false']);
    assert.deepEqual(await page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName ?? a.transitionProperty)), []);
    assert.equal(await page.$eval('.slide:nth-child(1)', (el) => getComputedStyle(el).opacity), '0', 'the first slide is gone at once');
    await emit(page, 'install_state_changed', installingApp);
    assert.equal(await color(page, '.progress-stripe', 'animationName'), 'none');
    await page.context().close();
  });

  test('the carousel holds still under the pointer and the keyboard focus, and its pause button stops it', async () => {
    const page = await openPage();
    const active = () => page.$eval('.carousel', (el) => el.dataset.active);
    await page.mouse.move(300, 100);
    await page.clock.runFor(9000);
    assert.equal(await active(), '0', 'held under the pointer');
    await page.mouse.move(300, 330);
    await page.clock.runFor(3000);
    assert.equal(await active(), '1', 'goes on when the pointer leaves');
    await page.clock.runFor(1500);

    await page.keyboard.press('Tab');
    assert.equal(await activeClass(page), 'carousel-pause');
    await page.clock.runFor(9000);
    assert.equal(await active(), '1', 'held while the keyboard is on it');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('.carousel-pause', 'aria-label'), 'Play slides');
    await page.evaluate(() => document.activeElement.blur());
    await page.clock.runFor(9000);
    assert.equal(await active(), '1', 'paused until played again');
    await page.click('.carousel-pause');
    assert.equal(await page.getAttribute('.carousel-pause', 'aria-label'), 'Pause slides');
    await page.mouse.move(300, 330);
    await page.clock.runFor(3000);
    assert.equal(await active(), '2', 'a click on play does not hold it by its focus');
    await page.context().close();
  });
});

describe('the bar stands out: fill against track and track against the page at 3:1 or more', () => {
  for (const theme of ['blue', 'cyan', 'green', 'orange']) {
    test(`theme ${theme}`, async () => {
      const page = await openPage({ theme });
      await emit(page, 'install_state_changed', downloading(50));
      await fillReaches(page, 0.4);
      const track = await page.$eval('.progress-track', (el) => el.getBoundingClientRect().toJSON());
      const clip = { x: Math.round(track.x), y: Math.round(track.y) - 3, width: Math.round(track.width), height: Math.round(track.height) + 6 };
      const { width, data } = await pixelsOf(page, clip);
      const at = (x, y) => data.slice((y * width + x) * 4, (y * width + x) * 4 + 3);
      const middle = 3 + Math.floor(track.height / 2);
      const fill = at(Math.round(track.width * 0.2), middle);
      const empty = at(Math.round(track.width * 0.7), middle);
      const edge = at(Math.round(track.width * 0.7), 3);
      const page0 = at(Math.round(track.width * 0.7), 0);
      const fillOnTrack = contrastOf(fill, empty);
      const trackOnPage = Math.max(contrastOf(edge, page0), contrastOf(empty, page0));
      assert.ok(fillOnTrack >= 3, `fill ${fill} on track ${empty}: ${fillOnTrack.toFixed(2)}`);
      assert.ok(trackOnPage >= 3, `track edge ${edge} on ${page0}: ${trackOnPage.toFixed(2)}`);
      await page.context().close();
    });
  }
});

test('every Tab stop of every view shows a focus ring, and Tab never leaves the page\'s controls', async () => {
  const page = await openPage();
  const failures = [];
  // Presses the key and checks where the focus went: a control of the page,
  // with a ring that changes the picture around it.
  const stop = async (view, key) => {
    await page.keyboard.press(key);
    const target = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const r = el.getBoundingClientRect();
      const s = getComputedStyle(el);
      return { name: el.className, x: r.x, y: r.y, w: r.width, h: r.height, ring: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 };
    });
    if (!target) {
      failures.push(`${view}, ${key}: the focus left the controls`);
      return;
    }
    const clip = { x: Math.max(0, target.x - 6), y: Math.max(0, target.y - 6), width: target.w + 12, height: target.h + 12 };
    const ringed = await page.screenshot({ clip });
    const ringless = await page.addStyleTag({ content: '*:focus { outline: none !important; box-shadow: none !important; }' });
    const plain = await page.screenshot({ clip });
    await ringless.evaluate((el) => el.remove());
    if (!target.ring || ringed.equals(plain)) failures.push(`${view}, ${key}: no ring on ${target.name}`);
  };
  const tour = async (view, keys) => {
    for (const key of keys) await stop(view, key);
  };
  await tour('getInfo', ['Tab', 'Tab', 'Shift+Tab']);
  await emit(page, 'install_state_changed', downloading(30));
  await tour('download', ['Tab', 'Shift+Tab']);
  await page.evaluate(() => window.__fakeShell.requestClose());
  await tour('dialog', ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']);
  await page.keyboard.press('Escape');
  await page.clock.runFor(200);
  await emit(page, 'install_state_changed', installingApp);
  await tour('install', ['Tab']);
  await emit(page, 'install_finished', { error: true, message: 'Download failed' });
  await until(page, () => document.querySelector('.btn-retry'));
  await tour('error', ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']);
  await page.keyboard.press('Enter');
  await emit(page, 'install_finished', { error: false, message: null });
  await until(page, () => document.querySelector('.btn-ok'));
  await tour('success', ['Tab', 'Shift+Tab']);
  assert.deepEqual(failures, []);
  await page.context().close();
});

test('an Exit during the installation sends no error page to the tracking site', async () => {
  const page = await openPage({ query: '&trace=http://127.0.0.1:9/t' });
  await emit(page, 'install_state_changed', downloading(30));
  await page.evaluate(() => window.__fakeShell.requestClose());
  await page.click('.btn-quit');
  // The stopped installation ends with its finish event before the process does.
  await emit(page, 'install_finished', { error: true, message: 'Download failed: installer: cancelled' });
  await page.clock.runFor(1000);
  const states = await page.evaluate(() => window.__fakeShell.commands('post_state_to_tracer').map((c) => c.args.url.match(/\?state=(\w+)/)[1]));
  assert.deepEqual(states, ['Downloading']);
  assert.equal(await page.$('.btn-retry'), null, 'no error view while the window closes');
  await page.context().close();
});

test('every view in Japanese: whole sentences with their own punctuation', async () => {
  const page = await openPage({ locale: 'ja' });
  const japanese = readJson('../locales/ja.json');
  assert.equal(await page.textContent('.status-info'), japanese['Getting installation information, please be patient...']);
  await shot(page, 'ja-getInfo');
  await emit(page, 'install_state_changed', downloading(40));
  await page.clock.runFor(1000);
  await emit(page, 'install_state_changed', downloading(45));
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('.status-info'), 'ダウンロード中...');
  await shot(page, 'ja-download');
  await page.evaluate(() => window.__fakeShell.requestClose());
  await shot(page, 'ja-dialog');
  await page.keyboard.press('Escape');
  await page.clock.runFor(200);
  await emit(page, 'install_state_changed', installingApp);
  assert.equal(await page.textContent('.status-info'), 'Olvenna をインストールしています。しばらくお待ちください...');
  await stripeUnderway();
  await shot(page, 'ja-install');
  await emit(page, 'install_finished', { error: false, message: null });
  await until(page, () => document.querySelector('.btn-ok'));
  assert.equal(await page.textContent('.final-text'), 'Olvenna をインストールしました');
  await shot(page, 'ja-success');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
