// The page in headless Chromium: every view of every theme (screenshots in
// tests/artifacts/ui/), colours, the carousel's timing, the dialog, the
// retry path and the language choice. Timers run on Playwright's clock.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launch } from './support/browser.mjs';
import { serve } from './support/server.mjs';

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
  assert.equal(await color(page, '.progress-fill', 'backgroundColor'), 'rgb(32, 205, 185)');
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
    assert.ok((await page.textContent('.waiting')).startsWith(`${waiting}, `), locale);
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
  await new Promise((resolve) => setTimeout(resolve, 750));
  assert.equal(await opacity(0), '0');
  assert.equal(await opacity(1), '0');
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
