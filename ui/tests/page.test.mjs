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
const resource = JSON.parse(readFileSync(new URL('../profile/appResource.json', import.meta.url), 'utf8'));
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
// the profile's theme (null removes it), `locale` is the system language.
async function openPage({ theme, locale = 'en-US', query = '' } = {}) {
  const context = await browser.newContext({ viewport: { width: 588, height: 388 }, locale });
  if (theme !== undefined) {
    const changed = { ...resource, theme };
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
  await page.screenshot({ path: `${ARTIFACTS}${name}.png` });
}

const color = (page, selector, property) =>
  page.$eval(selector, (el, p) => getComputedStyle(el)[p], property);

describe('every view of every theme', () => {
  for (const theme of ['blue', 'cyan', 'green', 'orange']) {
    test(`theme ${theme}`, async () => {
      const page = await openPage({ theme });
      await shot(page, `${theme}-getInfo`);
      await page.clock.runFor(4500); // the second slide has faded in
      assert.match(await page.textContent('.waiting'), /^Retrieving installation info, please be patient\.\.\.$/);

      await emit(page, 'install_state_changed', downloading(45));
      await page.clock.runFor(1000);
      assert.match(await page.textContent('.status-speed'), /^\d+\.\d\d (KB|MB)\/s$/);
      await shot(page, `${theme}-download`);

      await page.evaluate(() => window.__fakeShell.requestClose());
      await shot(page, `${theme}-dialog`);
      await page.click('.btn-continue');

      await page.clock.runFor(200);
      await emit(page, 'install_state_changed', { state: 'Installing', role: 'installer', progress: null, total_bytes: null });
      assert.equal(await page.textContent('.status-speed'), '');
      assert.equal(await page.textContent('.status-info'), 'Installing installer, please be patient...');
      await shot(page, `${theme}-install`);

      await emit(page, 'install_finished', { error: true, message: 'Failed to run installer' });
      await until(page, () => document.querySelector('.btn-retry'));
      assert.equal(await page.textContent('.final-text'), 'Failed to run installer');
      assert.equal(await page.$eval('.final img', (img) => new URL(img.src).pathname), `/${theme}/error.png`);
      await until(page, () => document.querySelector('.final img').complete);
      assert.equal(await page.$eval('.final img', (img) => img.naturalWidth), 180);
      await shot(page, `${theme}-error`);

      await page.click('.btn-retry');
      await until(page, () => window.__fakeShell.commands('install').length === 2);
      await emit(page, 'install_finished', { error: false, message: null });
      await until(page, () => document.querySelector('.btn-ok'));
      assert.equal(await page.$eval('.final img', (img) => new URL(img.src).pathname), `/${theme}/succeed.png`);
      assert.equal(await page.textContent('.final-text'), '', 'no error text of the failed run');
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
  assert.equal(await page.$eval('.progress-fill', (el) => el.style.width), '50%');
  assert.equal(await page.$eval('.progress-track', (el) => el.getBoundingClientRect().height), 8);
  await emit(page, 'install_finished', { error: false, message: null });
  await until(page, () => document.querySelector('.btn-ok'));
  assert.equal(await color(page, '.btn-ok', 'backgroundColor'), 'rgb(32, 205, 185)');
  assert.equal(await color(page, '.final', 'backgroundColor'), 'rgb(245, 254, 255)');
  assert.equal(await color(page, '.final-text', 'color'), 'rgb(31, 56, 43)');
  assert.ok((await page.$eval('.btn-ok', (el) => el.getBoundingClientRect().width)) >= 163);
  await page.context().close();
});

test('a missing or unknown theme uses the blue colours, pictures from the named folder', async () => {
  for (const [theme, folder] of [[null, 'blue'], ['purple', 'purple']]) {
    const page = await openPage({ theme });
    await emit(page, 'install_state_changed', downloading(50));
    assert.equal(await color(page, '.progress-fill', 'backgroundColor'), 'rgb(7, 129, 252)');
    await emit(page, 'install_finished', { error: true, message: 'x' });
    await until(page, () => document.querySelector('.final img'));
    assert.equal(await page.$eval('.final img', (img) => new URL(img.src).pathname), `/${folder}/error.png`);
    await page.context().close();
  }
});

test('the carousel fades each slide in over 1.5 s after 3 s and loops', async () => {
  const page = await openPage();
  const at = () => page.$eval('.carousel', (el) => [el.dataset.active, el.dataset.fading]);
  const opacity = (i) => page.$eval(`.slide:nth-child(${i + 1})`, (el) => getComputedStyle(el).opacity);
  assert.deepEqual(await at(), ['0', 'false']);
  assert.equal(await page.textContent('.slide:nth-child(1) .slide-text'), resource.locale.en.slideItem00);
  assert.equal(await page.$eval('.slide', (el) => getComputedStyle(el).backgroundImage.endsWith('/swiper/slide00.png")')), true);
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
    ['zh-HK', 'Retrieving installation info', resource.locale.en.slideItem00],
    ['zh-CN', '正在获取安装信息', resource.locale.zh_CN.slideItem00],
    ['uk', 'Retrieving installation info', resource.locale.uk.slideItem00],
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
