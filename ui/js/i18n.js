// Translation tables, the language choice and the lookup t(key). Pure.

// The language codes that have a table under locales/.
export const LOCALE_CODES = Object.freeze([
  'ar', 'az', 'bg', 'br', 'bs', 'ca', 'cs', 'da', 'de', 'el', 'en', 'es', 'eu', 'fa', 'fi', 'fil',
  'fr', 'gl', 'he', 'hi', 'hr', 'hu', 'hy', 'id', 'it', 'ja', 'jv', 'ka', 'ko', 'mk', 'ms', 'mt',
  'nl', 'no', 'pl', 'pt', 'ro', 'ru', 'sk', 'sv', 'ta', 'th', 'tr', 'ua', 'vi', 'zh_CN', 'zh_TW', 'zu',
]);

const PREFIX_LANGUAGES = ['en', 'fr', 'de', 'it', 'es', 'pt'];

// Tags whose table has another name: the Ukrainian table is "ua" (the
// language subtag is "uk"), the Norwegian one "no" (Bokmål "nb", Nynorsk "nn").
const TABLE_OF_LANGUAGE = { uk: 'ua', nb: 'no', nn: 'no' };

// Codes whose texts may also sit under another code, tried right after them:
// a profile writes its slide texts under the language subtag ("uk", "nb").
const ALIASES = { ua: ['uk'], no: ['nb', 'nn'] };

// Chinese tags that mean the traditional script.
const TRADITIONAL_CHINESE = /^zh-(hant|tw|hk|mo)(-|$)/i;
const SIMPLIFIED_CHINESE = /^zh-(hans|cn|sg)(-|$)/i;

// Languages written right to left (language subtags and table codes).
const RIGHT_TO_LEFT = new Set(['ar', 'fa', 'he', 'iw', 'ur', 'ps', 'yi', 'ckb', 'dv', 'sd', 'ug']);

// The primary language subtag of a tag or table code, in lower case.
const primary = (tag) => String(tag).split(/[-_]/)[0].toLowerCase();

// The code of the tables to use for a preferred language tag. A language
// matches only as a whole subtag ("frr" is not French).
export function chooseLanguage(tag) {
  if (!tag) return 'en';
  if (SIMPLIFIED_CHINESE.test(tag)) return 'zh_CN';
  if (TRADITIONAL_CHINESE.test(tag)) return 'zh_TW';
  const language = primary(tag);
  if (PREFIX_LANGUAGES.includes(language)) return language;
  return TABLE_OF_LANGUAGE[language] ?? tag;
}

// Whether a table code is of a right-to-left language.
export function isRightToLeft(code) {
  return RIGHT_TO_LEFT.has(primary(code ?? ''));
}

// The BCP 47 tag of a table code, for the document's lang attribute and the
// number formats. A code that is no valid tag (the "C" or "C.UTF-8" that the
// web view reports in the C locale) gives "en": Intl refuses it with a
// RangeError, which would stop every figure of the page.
export function languageTag(code) {
  if (code === 'ua') return 'uk';
  try {
    return Intl.getCanonicalLocales(String(code).replace('_', '-'))[0] ?? 'en';
  } catch {
    return 'en';
  }
}

// The codes tried for a lookup, in order: the code, then the code with its
// last "-" part dropped, and so on (each followed by its aliases), then "en".
export function lookupChain(code) {
  const chain = [];
  let parts = code ? code.split('-') : [];
  while (parts.length) {
    const current = parts.join('-');
    chain.push(current, ...(ALIASES[current] ?? []));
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
// t.source(key) names the table the text comes from (null for the key
// itself), so that a text from a fallback table can carry its own language.
export function createTranslator(tables, code) {
  const chain = lookupChain(code);
  const source = (key) => chain.find((c) => tables[c] && Object.prototype.hasOwnProperty.call(tables[c], key)) ?? null;
  const t = (key) => {
    const c = source(key);
    return c === null ? key : tables[c][key];
  };
  t.source = source;
  return t;
}

// A translated sentence with its places filled: fill("%{app} is installed",
// { app: "Olvenna" }). Values are inserted as they are (never re-read as
// places); a place without a value stays visible.
export function fill(pattern, values) {
  return String(pattern).replace(/%\{(\w+)\}/g, (place, name) => (Object.hasOwn(values, name) ? String(values[name]) : place));
}
