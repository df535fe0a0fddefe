// The quit confirmation dialog over a full-window overlay.

import { h, svg } from '../dom.js';
import { writeText } from '../phrases.js';

const CLOSE_ICON = `<svg viewBox="0 0 24 24" width="24" height="24" aria-hidden="true">
  <path d="M7 7l10 10M17 7L7 17" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>`;
const INFO_ICON = `<svg viewBox="0 0 32 32" width="32" height="32" aria-hidden="true">
  <circle cx="16" cy="16" r="14" fill="none" stroke="currentColor" stroke-width="2"/>
  <circle cx="16" cy="10" r="1.7" fill="currentColor"/>
  <path d="M16 14.5v9" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"/></svg>`;

// A real modal: while it is open everything else on the page is inert (no
// focus, no clicks), Tab and Shift+Tab cycle through its own buttons, Escape
// means Continue. Opening moves the focus to Continue; closing gives it back
// to the element that had it.
export class QuitDialog {
  constructor({ t, onQuit, onContinue, doc = document }) {
    this.doc = doc;
    this.onContinue = onContinue;
    this.open = false;
    this.returnFocus = null;
    this.closeButton = h('button', { class: 'dialog-close', type: 'button', 'aria-label': t('Close'), onclick: onContinue }, svg(CLOSE_ICON));
    this.quitButton = h('button', { class: 'btn btn-plain btn-quit', type: 'button', onclick: onQuit }, t('Quit'));
    this.continueButton = h('button', { class: 'btn btn-primary btn-continue', type: 'button', onclick: onContinue }, t('Continue'));
    const text = h('span', { class: 'dialog-text', id: 'dialog-text' });
    writeText(text, t('Are you sure you want to exit the installation ?'), doc.documentElement.lang);
    this.el = h(
      'div',
      { class: 'overlay', hidden: true },
      h(
        'div',
        // Named by its question, which is all it says.
        { class: 'dialog', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'dialog-text' },
        h('div', { class: 'dialog-header' }, h('span', { class: 'dialog-title' }), this.closeButton),
        h('div', { class: 'dialog-body' }, h('span', { class: 'dialog-icon' }, svg(INFO_ICON)), text),
        h('div', { class: 'dialog-footer' }, this.quitButton, this.continueButton),
      ),
    );
    doc.addEventListener('keydown', (e) => this.onKey(e), true);
  }

  // In tab order.
  buttons() {
    return [this.closeButton, this.quitButton, this.continueButton];
  }

  update({ dialogVisible }) {
    if (dialogVisible && !this.open) this.show();
    else if (!dialogVisible && this.open) this.hide();
  }

  show() {
    this.open = true;
    this.returnFocus = this.doc.activeElement;
    this.el.hidden = false;
    this.setBackgroundInert(true);
    this.continueButton.focus();
  }

  hide() {
    this.open = false;
    this.el.hidden = true;
    this.setBackgroundInert(false);
    const back = this.returnFocus;
    this.returnFocus = null;
    if (back && back !== this.doc.body && back.isConnected && typeof back.focus === 'function') back.focus();
    else if (this.el.contains(this.doc.activeElement)) this.doc.activeElement.blur();
  }

  // Everything beside the overlay under the same parent (the header and the
  // content) becomes inert while the dialog is open.
  setBackgroundInert(inert) {
    for (const sibling of this.el.parentElement?.children ?? []) {
      if (sibling === this.el) continue;
      sibling.inert = inert;
      sibling.toggleAttribute('inert', inert);
    }
  }

  onKey(e) {
    if (!this.open) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      this.onContinue();
    } else if (e.key === 'Tab') {
      const buttons = this.buttons();
      const at = buttons.indexOf(this.doc.activeElement);
      const next = at === -1 ? (e.shiftKey ? buttons.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + buttons.length) % buttons.length;
      e.preventDefault();
      buttons[next].focus();
    }
  }
}
