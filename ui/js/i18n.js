// Translation tables, the language choice and the lookup t(key). Pure.

// The language codes that have a table under locales/.
export const LOCALE_CODES = Object.freeze([
  'ar', 'az', 'bg', 'br', 'bs', 'ca', 'cs', 'da', 'de', 'el', 'en', 'es', 'eu', 'fa', 'fi', 'fil',
  'fr', 'gl', 'he', 'hi', 'hr', 'hu', 'hy', 'id', 'it', 'ja', 'jv', 'ka', 'ko', 'mk', 'ms', 'mt',
  'nl', 'no', 'pl', 'pt', 'ro', 'ru', 'sk', 'sv', 'ta', 'th', 'tr', 'ua', 'vi', 'zh_CN', 'zh_TW', 'zu',
]);

const PREFIX_LANGUAGES = ['en', 'fr', 'de', 'it', 'es', 'pt'];

// The code of the tables to use for a preferred language tag.
export function chooseLanguage(tag) {
  if (!tag) return 'en';
  if (tag === 'zh-CN') return 'zh_CN';
  if (tag === 'zh-TW') return 'zh_TW';
  return PREFIX_LANGUAGES.find((code) => tag.startsWith(code)) ?? tag;
}

// The codes tried for a lookup, in order: the code, then the code with its
// last "-" part dropped, and so on, then "en".
export function lookupChain(code) {
  const chain = [];
  let parts = code ? code.split('-') : [];
  while (parts.length) {
    chain.push(parts.join('-'));
    parts = parts.slice(0, -1);
  }
  if (!chain.includes('en')) chain.push('en');
  return chain;
}

// Adds the profile's slide texts (code → { name → text }) to `tables`,
// creating tables for codes that have none. Mutates and returns `tables`.
export function mergeSlideTexts(tables, locale) {
  for (const [code, texts] of Object.entries(locale ?? {})) {
    tables[code] = { ...(tables[code] ?? {}), ...texts };
  }
  return tables;
}

// t(key): the text of the first table in the chain that has the key, else
// the key itself (so untranslatable texts such as error messages show as is).
export function createTranslator(tables, code) {
  const chain = lookupChain(code);
  return (key) => {
    for (const c of chain) {
      const table = tables[c];
      if (table && Object.prototype.hasOwnProperty.call(table, key)) return table[key];
    }
    return key;
  };
}
