// The keyboard on the page: Tab and Shift+Tab go round the page's own
// controls and never leave them for a stop the user cannot see (the web
// view itself); the quit dialog, when open, keeps the keys to itself (it
// handles them first). The root element's data-input says whether the
// keyboard or the pointer was used last: a control focused after a key
// shows its focus ring, whatever the engine's own heuristic decides.

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// The controls Tab can reach inside `root`, in document order.
export function tabStops(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (el) => !el.disabled && !el.closest('[inert], [hidden]') && el.getClientRects().length > 0,
  );
}

export function installKeyboard(doc, root) {
  const html = doc.documentElement;
  const mode = (value) => {
    if (html.dataset.input !== value) html.dataset.input = value;
  };
  doc.addEventListener('keydown', (e) => {
    if (!['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) mode('keyboard');
    if (e.key !== 'Tab' || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    const stops = tabStops(root);
    if (!stops.length) return;
    const at = stops.indexOf(doc.activeElement);
    const next = at === -1 ? (e.shiftKey ? stops.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + stops.length) % stops.length;
    stops[next].focus();
  });
  doc.addEventListener('pointerdown', () => mode('pointer'), true);
}
