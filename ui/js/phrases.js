// Line breaks for languages written without spaces. Japanese and Chinese
// lines may otherwise break between any two characters, inside a word
// ("ダウン / ロード"); the page's style sheet forbids those breaks for these
// languages (word-break: keep-all) and the text gets a break opportunity
// (<wbr>) between its phrases instead. A phrase is one or more words of the
// engine's word segmentation: in Japanese a word with the particles and
// endings that follow it ("インストール情報を", "取得できませんでした。"), in
// Chinese a word. Punctuation stays with the text before it. Engines without
// Intl.Segmenter get the text as it is.

const PHRASED = new Set(['ja', 'zh']);

const HIRAGANA = /^[\u3041-\u309f\u30fc]+$/u;
const HAN_OR_KATAKANA = /[\u3400-\u9fff\uf900-\ufaff\u30a0-\u30ff\u31f0-\u31ff]/u;
const CLAUSE_END = /[、。，．！？!?,.;；:：…]$/u;
const OPENING = /[(\[{«“‘「『（［｛〈《【〔]$/u;
// The honorific prefixes: they belong to the word after them.
const PREFIXES = new Set(['お', 'ご']);

const primary = (lang) => String(lang ?? '').split(/[-_]/)[0].toLowerCase();

// Whether `lang` (a BCP 47 tag or table code) is broken into phrases.
export function isPhrased(lang) {
  return PHRASED.has(primary(lang));
}

// The phrases of `text` in order; joined they are `text` again. One phrase
// for languages that need none, or when the engine cannot segment.
export function phrases(text, lang) {
  const value = String(text ?? '');
  if (!value || !isPhrased(lang) || typeof Intl.Segmenter !== 'function') return [value];
  const japanese = primary(lang) === 'ja';
  const words = [...new Intl.Segmenter(primary(lang), { granularity: 'word' }).segment(value)].map((s) => ({
    text: s.segment,
    word: Boolean(s.isWordLike),
  }));
  const out = [];
  let joinNext = false;
  words.forEach((w, i) => {
    const last = out.at(-1);
    const before = words[i - 1];
    const next = words[i + 1]?.text?.[0] ?? '';
    let attached;
    if (last === undefined) attached = false;
    else if (joinNext || !w.word || OPENING.test(last)) attached = true; // punctuation and spaces stay with the text before them
    else if (CLAUSE_END.test(before.text)) attached = false; // a new clause
    else if (!japanese) attached = false;
    else if (HIRAGANA.test(w.text)) attached = !(PREFIXES.has(w.text) && HAN_OR_KATAKANA.test(next)); // particles, endings
    else attached = HAN_OR_KATAKANA.test(before.text.at(-1)) && HAN_OR_KATAKANA.test(w.text[0]); // a compound
    if (attached) out[out.length - 1] += w.text;
    else out.push(w.text);
    joinNext = japanese && PREFIXES.has(w.text) && HAN_OR_KATAKANA.test(next);
  });
  // A last phrase of one letter would make a line of its own: it stays
  // with the phrase before it.
  if (out.length > 1 && [...out.at(-1).trim()].length < 2) out.splice(-2, 2, out.at(-2) + out.at(-1));
  return out;
}

// Sets `el`'s text, with a <wbr> between its phrases where `lang` needs them;
// its textContent stays exactly `text`.
export function writeText(el, text, lang) {
  const parts = phrases(text, lang);
  if (parts.length === 1) {
    el.textContent = parts[0];
    return;
  }
  const doc = el.ownerDocument;
  const nodes = [];
  parts.forEach((part, i) => {
    if (i > 0) nodes.push(doc.createElement('wbr'));
    nodes.push(doc.createTextNode(part));
  });
  el.replaceChildren(...nodes);
}
