import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { ERROR_KEYS, errorKey } from '../js/errors.js';
import { chooseLanguage, createTranslator, isRightToLeft, languageTag, LOCALE_CODES, lookupChain, mergeSlideTexts } from '../js/i18n.js';

const ui = new URL('../', import.meta.url);
const readJson = (path) => JSON.parse(readFileSync(new URL(path, ui), 'utf8'));
const KEYS = [
  'Getting installation information', 'Downloading', 'Installing', 'please be patient...', 'OK',
  'Continue', 'Quit', 'Retry', 'Are you sure you want to exit the installation ?', '%{app} Installer',
  'Installing components', '%{app} is installed', '%{done} of %{total}', '%{time} left',
  ...ERROR_KEYS.map(([key]) => key),
];
// Whole sentences, one key each, so that every language orders its own words
// and punctuation; and the names of controls that show no text.
const SENTENCES = [
  'Getting installation information, please be patient...', 'Downloading...', 'Installing %{app}, please be patient...',
  'Installing components, please be patient...', 'Still trying to connect, please wait...', 'Attempt %{count} failed.',
  'Close', 'Pause slides', 'Play slides',
];
KEYS.push(...SENTENCES);
// Texts with places for values: every table keeps each place.
const PLACES = {
  '%{app} is installed': ['%{app}'], '%{done} of %{total}': ['%{done}', '%{total}'], '%{time} left': ['%{time}'],
  'Installing %{app}, please be patient...': ['%{app}'], 'Attempt %{count} failed.': ['%{count}'],
};

test('the language tag chooses the table code', () => {
  const cases = [
    [undefined, 'en'], ['', 'en'], ['zh-CN', 'zh_CN'], ['zh-TW', 'zh_TW'], ['zh-Hans', 'zh_CN'], ['zh-SG', 'zh_CN'],
    ['zh-Hant', 'zh_TW'], ['zh-Hant-HK', 'zh_TW'], ['zh-HK', 'zh_TW'], ['zh-MO', 'zh_TW'], ['zh', 'zh'],
    ['en-GB', 'en'], ['pt-BR', 'pt'], ['de-AT', 'de'], ['fr-CA', 'fr'], ['es-419', 'es'], ['it', 'it'],
    ['ja', 'ja'], ['nl-NL', 'nl-NL'], ['uk', 'ua'], ['uk-UA', 'ua'], ['nb', 'no'], ['nb-NO', 'no'], ['nn', 'no'],
    // a language matches only as a whole subtag
    ['frr', 'frr'], ['enm', 'enm'], ['des', 'des'], ['pt_PT', 'pt'],
  ];
  for (const [tag, code] of cases) assert.equal(chooseLanguage(tag), code, `tag ${tag}`);
});

test('right-to-left languages and the document language tag', () => {
  for (const code of ['ar', 'fa', 'he', 'ar-EG', 'fa-IR', 'ur']) assert.equal(isRightToLeft(code), true, code);
  for (const code of ['en', 'de', 'zh_TW', 'ua', 'hy', 'arn', '']) assert.equal(isRightToLeft(code), false, code);
  assert.deepEqual(['ua', 'zh_CN', 'de', 'nl-NL'].map(languageTag), ['uk', 'zh-CN', 'de', 'nl-NL']);
  // The C locale's "language" is no tag that number formats accept.
  for (const tag of ['C', 'C.UTF-8', 'en_US.UTF-8', '', undefined]) {
    const code = languageTag(chooseLanguage(tag));
    assert.doesNotThrow(() => new Intl.NumberFormat(code, { style: 'unit', unit: 'megabyte' }), `tag ${tag}`);
  }
  assert.equal(languageTag(chooseLanguage('C')), 'en');
});

test('a lookup drops the last part of the code, then falls back to English, then to the key', () => {
  const tables = { en: { OK: 'OK', Retry: 'Retry' }, nl: { OK: 'Oké' }, de: { OK: 'OK', Retry: 'Erneut' } };
  mergeSlideTexts(tables, { uk: { slideItem00: 'Слайд' }, en: { slideItem00: 'Slide' }, nl: { slideItem00: 'Dia' } });
  assert.deepEqual(lookupChain('nl-NL'), ['nl-NL', 'nl', 'en']);
  assert.deepEqual(lookupChain('zh-Hant-HK'), ['zh-Hant-HK', 'zh-Hant', 'zh', 'en']);

  const dutch = createTranslator(tables, 'nl-NL');
  assert.equal(dutch('OK'), 'Oké');
  assert.equal(dutch('Retry'), 'Retry', 'missing key comes from English');
  assert.equal(dutch('slideItem00'), 'Dia');
  const ukrainian = createTranslator({ ...tables, ua: { OK: 'Гаразд' } }, chooseLanguage('uk-UA'));
  assert.equal(ukrainian('OK'), 'Гаразд', 'the ua table');
  assert.equal(ukrainian('slideItem00'), 'Слайд', 'with the uk slide texts of the profile');
  assert.equal(ukrainian('Retry'), 'Retry');
  assert.deepEqual(lookupChain('no'), ['no', 'nb', 'nn', 'en']);
  assert.equal(createTranslator(tables, 'zh-HK')('slideItem00'), 'Slide');
  assert.equal(createTranslator(tables, 'de')('Download failed'), 'Download failed', 'no key: the text itself');
});

test('the shipped tables: 48 codes, every key in each, none in "ar" for the window title', () => {
  const files = readdirSync(new URL('locales/', ui)).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));
  assert.deepEqual(files.sort(), [...LOCALE_CODES].sort());
  assert.equal(files.length, 48);
  for (const code of LOCALE_CODES) {
    const table = readJson(`locales/${code}.json`);
    const expected = code === 'ar' ? KEYS.filter((k) => k !== '%{app} Installer') : KEYS;
    assert.deepEqual(Object.keys(table).sort(), [...expected].sort(), code);
    for (const key of expected) assert.ok(table[key].trim(), `${code} ${key}`);
    if (code !== 'en' && code !== 'ar') assert.match(table['%{app} Installer'], /%\{app\}/, code);
    for (const [key, places] of Object.entries(PLACES)) {
      for (const place of places) assert.equal(table[key].split(place).length, 2, `${code} ${key} holds ${place} once`);
    }
    for (const [key] of ERROR_KEYS) {
      if (code !== 'en') assert.notEqual(table[key], readJson('locales/en.json')[key], `${code} translates ${key}`);
    }
  }
  const { [ERROR_KEYS[0][0]]: feedText, ...english } = readJson('locales/en.json');
  assert.match(feedText, /installation information/);
  for (const [key] of ERROR_KEYS.slice(1)) delete english[key];
  for (const key of Object.keys(PLACES).concat('Installing components', SENTENCES)) delete english[key];
  assert.deepEqual(english, {
    'Getting installation information': 'Retrieving installation info',
    Downloading: 'Downloading',
    Installing: 'Installing',
    'please be patient...': 'please be patient...',
    OK: 'OK',
    Continue: 'Continue',
    Quit: 'Exit',
    Retry: 'Retry',
    'Are you sure you want to exit the installation ?': 'Are you sure you want to exit the installation?',
    '%{app} Installer': '%{app} Installer',
  });
});

test('German, French, Chinese, Ukrainian and Norwegian systems get their tables', () => {
  const tables = Object.fromEntries(LOCALE_CODES.map((c) => [c, readJson(`locales/${c}.json`)]));
  const text = (tag) => createTranslator(tables, chooseLanguage(tag))('Retry');
  assert.equal(text('de-AT'), tables.de.Retry);
  assert.equal(text('fr-CA'), tables.fr.Retry);
  assert.equal(text('zh-HK'), tables.zh_TW.Retry);
  assert.equal(text('zh-TW'), tables.zh_TW.Retry);
  assert.equal(text('uk'), tables.ua.Retry);
  assert.equal(text('nb-NO'), tables.no.Retry);
  assert.equal(text('frr'), 'Retry', 'North Frisian is not French');
  assert.notEqual(tables.de.Retry, 'Retry');
});

test('known error texts of the installer get a friendly wording; others show as they are', () => {
  const cases = [
    ['Failed to parse yml', 'Failed to parse yml'],
    ['no feed cached for https://x/latest-mac.yml', 'Failed to parse yml'],
    ['Download failed', 'Download failed'],
    ['download error', 'Download failed'],
    ['Download failed: codecs: download error: status 404', 'Download failed'],
    ['Download failed: installer: write error: No space left on device: /c/app.zip.download', 'Not enough free space'],
    ['Download failed: codecs: write error: Permission denied: /c/codecs.7z.download', 'Disk error'],
    ['Download failed: installer: cannot create /c/x: Read-only file system', 'Disk error'],
    ['Failed to create "/Applications/Olvenna.app": Operation not permitted', 'Disk error'],
    ['Download failed: codecs: network error: Could not resolve host', 'Download failed'],
    ["The feed's signature is missing", 'Signature error'],
    ["The feed's signature does not match", 'Signature error'],
    ["The feed's release 1.3.9 is older than 1.4, the oldest release this installer accepts", 'Signature error'],
    ['The feed expired on 2027-01-31T00:00:00.000Z', 'Signature error'],
    ['The archive codecs.7z does not contain codecs', 'Archive error'],
    ['Unknown file format.', 'Archive error'],
    ['Download failed twice', 'Download failed twice'],
    ['node_modules md5 not match: 00 != ff', 'Download failed'],
    ['Not enough free space in "/home/u/.cache": 5 bytes needed, 1 bytes free', 'Not enough free space'],
    ['No space left on device: /x', 'Not enough free space'],
    ['an installation is already running', 'Another installation is running'],
    ['Failed to run installer', 'Failed to run installer'],
    ['exec 7z error, error code 2', 'Archive error'],
    ['Invalid role: "../x"', 'Invalid role: "../x"'],
    ['', ''],
    [null, ''],
  ];
  for (const [text, key] of cases) assert.equal(errorKey(text), key, String(text));
  const tables = { en: readJson('locales/en.json'), de: readJson('locales/de.json') };
  const german = createTranslator(tables, 'de');
  assert.equal(german(errorKey('Download failed')), tables.de['Download failed']);
  assert.match(german(errorKey('Download failed')), /Download ist fehlgeschlagen/);
  assert.equal(german(errorKey('task failed: boom')), 'task failed: boom');
});

test('the shipped profile is consistent with the bundle', () => {
  const resource = readJson('profile/appResource.json');
  assert.equal(resource.theme, 'cyan');
  assert.deepEqual(resource.window, { width: 588, height: 438 });
  // The 23 languages of the first profile, and the page's languages the
  // product's users read (right-to-left and Greek among them).
  assert.deepEqual(Object.keys(resource.locale).sort(), [
    'ca', 'da', 'de', 'en', 'es', 'fil', 'fr', 'it', 'ja', 'ka', 'ko', 'nl', 'pl', 'pt', 'ro', 'ru', 'ta', 'te',
    'th', 'tr', 'uk', 'zh_CN', 'zh_TW',
    'ar', 'cs', 'el', 'fi', 'he', 'hu', 'id', 'sv', 'vi',
  ].sort());
  const names = resource.swiper.map((s) => s.name);
  assert.deepEqual(names, ['slideItem00', 'slideItem01', 'slideItem02', 'slideItem03']);
  for (const slide of resource.swiper) {
    assert.ok(existsSync(new URL(`swiper/${slide.image}`, ui)), slide.image);
    assert.equal(slide.width, 586);
    assert.equal(slide.height, 250);
  }
  for (const [code, texts] of Object.entries(resource.locale)) {
    assert.deepEqual(Object.keys(texts), names, code);
  }
  assert.equal(resource.locale.en.slideItem02, 'Support preserving audio tracks and subtitles');
  assert.equal(resource.locale.en.slideItem03, 'Fast, reliable and easy to use');
  for (const theme of ['blue', 'cyan', 'green', 'orange']) {
    for (const picture of ['error.png', 'succeed.png']) assert.ok(existsSync(new URL(`${theme}/${picture}`, ui)));
  }
});

test('sentences are whole in every table: no English comma joins fragments, each language its own order', () => {
  const tables = Object.fromEntries(LOCALE_CODES.map((c) => [c, readJson(`locales/${c}.json`)]));
  // Scripts with their own comma or none between clauses.
  const ownComma = ['ar', 'fa', 'ja', 'zh_CN', 'zh_TW', 'th'];
  for (const code of LOCALE_CODES) {
    const table = tables[code];
    for (const key of SENTENCES) {
      assert.ok(table[key]?.trim(), `${code} has ${key}`);
      if (ownComma.includes(code)) assert.doesNotMatch(table[key], /, /, `${code} ${key}: ${table[key]}`);
      if (code !== 'en') assert.notEqual(table[key], tables.en[key], `${code} translates ${key}`);
    }
  }
  // The German verb comes after the product: not "Wird installiert Olvenna".
  assert.equal(tables.de['Installing %{app}, please be patient...'], '%{app} wird installiert, bitte haben Sie etwas Geduld...');
  assert.match(tables.ja['Installing %{app}, please be patient...'], /^%\{app\} をインストールしています。/);
  assert.match(tables.ar['Installing %{app}, please be patient...'], /%\{app\}، /);
});
