// The quit confirmation dialog over a full-window overlay.

import { h, svg } from '../dom.js';

const CLOSE_ICON = `<svg viewBox="0 0 24 24" width="24" height="24" aria-hidden="true">
  <path d="M7 7l10 10M17 7L7 17" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>`;
const INFO_ICON = `<svg viewBox="0 0 32 32" width="32" height="32" aria-hidden="true">
  <circle cx="16" cy="16" r="14" fill="none" stroke="currentColor" stroke-width="2"/>
  <circle cx="16" cy="10" r="1.7" fill="currentColor"/>
  <path d="M16 14.5v9" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"/></svg>`;

export class QuitDialog {
  constructor({ t, onQuit, onContinue }) {
    this.el = h(
      'div',
      { class: 'overlay', hidden: true },
      h(
        'div',
        { class: 'dialog', role: 'dialog', 'aria-modal': 'true' },
        h(
          'div',
          { class: 'dialog-header' },
          h('span', { class: 'dialog-title' }),
          h('button', { class: 'dialog-close', 'aria-label': 'close', onclick: onContinue }, svg(CLOSE_ICON)),
        ),
        h(
          'div',
          { class: 'dialog-body' },
          h('span', { class: 'dialog-icon' }, svg(INFO_ICON)),
          h('span', { class: 'dialog-text' }, t('Are you sure you want to exit the installation ?')),
        ),
        h(
          'div',
          { class: 'dialog-footer' },
          h('button', { class: 'btn btn-plain btn-quit', onclick: onQuit }, t('Quit')),
          h('button', { class: 'btn btn-primary btn-continue', onclick: onContinue }, t('Continue')),
        ),
      ),
    );
  }

  update({ dialogVisible }) {
    this.el.hidden = !dialogVisible;
  }
}
