// Page entry: loads the profile, the theme and the texts, connects to the
// shell, mounts the views and hands over to the controller.

import { App } from './app.js';
import { connectBridge } from './bridge.js';
import { chooseLanguage, createTranslator, LOCALE_CODES, lookupChain } from './i18n.js';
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
  const theme = appResource.theme || 'blue';
  document.getElementById('theme').href = `css/themes/${THEMES.includes(theme) ? theme : 'blue'}.css`;
  document.documentElement.dataset.theme = theme;

  const language = chooseLanguage(navigator.language);
  document.documentElement.lang = language.replace('_', '-');
  const tables = await loadTables(language);
  const t = createTranslator(tables, language);
  const bridge = await connectBridge(window);

  const app = new App({ bridge, appInfo, appResource, tables, t });
  const views = [
    new Header({ slides: appResource.swiper ?? [], theme, t }),
    new Content({ t, onRetry: () => app.start() }),
    new QuitDialog({ t, onQuit: () => app.quit(), onContinue: () => app.hideDialog() }),
  ];
  const root = document.getElementById('app');
  root.replaceChildren(...views.map((v) => v.el));
  app.onChange = (state) => views.forEach((v) => v.update(state));
  app.onChange(app.state);
  await app.load(document);
}

main().catch((e) => console.log('page start failed', e));
