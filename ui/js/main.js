// Page entry: loads the profile, the theme and the texts, connects to the
// shell, mounts the views and hands over to the controller.

import { App } from './app.js';
import { connectBridge } from './bridge.js';
import { chooseLanguage, createTranslator, fill, isRightToLeft, languageTag, LOCALE_CODES, lookupChain } from './i18n.js';
import { installKeyboard } from './keyboard.js';
import { doubleDensity } from './pictures.js';
import { profileValue } from './profile.js';
import { Announcer } from './views/announcer.js';
import { Content } from './views/content.js';
import { QuitDialog } from './views/dialog.js';
import { Header } from './views/header.js';

const THEMES = ['blue', 'cyan', 'green', 'orange'];

async function loadJson(path) {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  return response.json();
}

// Only the tables the lookup chain can reach.
async function loadTables(language) {
  const codes = lookupChain(language).filter((code) => LOCALE_CODES.includes(code));
  const tables = {};
  await Promise.all(codes.map(async (code) => { tables[code] = await loadJson(`locales/${code}.json`); }));
  return tables;
}

async function main() {
  const [appInfo, appResource] = await Promise.all([
    loadJson('profile/appInfo.json'),
    loadJson('profile/appResource.json'),
  ]);
  // An unknown theme name gets the blue theme, colours and pictures alike.
  const named = appResource.theme || 'blue';
  const theme = THEMES.includes(named) ? named : 'blue';
  document.getElementById('theme').href = `css/themes/${theme}.css`;
  document.documentElement.dataset.theme = theme;

  const language = chooseLanguage(navigator.language);
  document.documentElement.lang = languageTag(language);
  document.documentElement.dir = isRightToLeft(language) ? 'rtl' : 'ltr';
  const tables = await loadTables(language);
  const t = createTranslator(tables, language);
  const bridge = await connectBridge(window);

  const tag = languageTag(language);
  const appName = profileValue(appInfo, 'name') ?? '';
  // The window's title, which the shell shows in its title bar.
  document.title = fill(t('%{app} Installer'), { app: appName });
  const app = new App({ bridge, appInfo, appResource, tables, t, language: tag });
  const content = new Content({ t, language: tag, onRetry: () => app.start(), onOk: () => app.confirmSuccess() });
  const dialog = new QuitDialog({ t, onQuit: () => app.quit(), onContinue: () => app.hideDialog() });
  const announcer = new Announcer({ t, appName, language: tag });
  const views = [
    new Header({ slides: appResource.swiper ?? [], pictures: theme, t, appName, language: tag }),
    content,
    dialog,
  ];
  const root = document.getElementById('app');
  root.replaceChildren(...views.map((v) => v.el));
  document.body.append(announcer.el);
  installKeyboard(document, root);
  app.onChange = (state) => {
    views.forEach((v) => v.update(state));
    announcer.update(state);
    if (content.viewChanged) keyboardTo(content.focusTarget(), dialog);
  };
  app.onChange(app.state);
  const loading = app.load(document);
  // The window is kept out of sight until its first view is painted; the
  // installation has already started meanwhile.
  firstViewReady(appResource).then(painted).then(() => bridge.show());
  await loading;
}

// After a view change the keyboard belongs to the view's control (Return
// retries on the error view) or to the page; while the quit dialog is open
// it stays there and goes to that control when the dialog closes.
function keyboardTo(target, dialog) {
  if (dialog.open) {
    dialog.returnFocus = target ?? null;
    return;
  }
  if (target) target.focus();
  else if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
  window.focus();
}

// Resolves once the first view can be drawn whole: the theme's colours, the
// fonts and the first slide's picture are in. Never rejects; a picture that
// fails to load does not hold the window back.
async function firstViewReady(appResource) {
  const sheet = document.getElementById('theme');
  const first = appResource.swiper?.[0]?.image;
  const picture = (path) => {
    const img = new Image();
    img.src = path;
    return img.decode();
  };
  await Promise.allSettled([
    sheet.sheet ? null : new Promise((resolve) => { sheet.onload = sheet.onerror = resolve; }),
    document.fonts.load('14px "Nunito Sans-Regular"'),
    document.fonts.load('14px "Nunito Sans-Bold"'),
    first ? picture(`swiper/${window.devicePixelRatio > 1 ? doubleDensity(first) : first}`) : null,
  ]);
}

// Resolves after the next paint: the second animation frame from now starts
// after the first one has been painted. A view that gets no frames (one that
// is really hidden) goes on after half a second.
function painted() {
  return Promise.race([
    new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
    new Promise((resolve) => setTimeout(resolve, 500)),
  ]);
}

main().catch((e) => console.log('page start failed', e));
