// Announcer: what a screen reader says by itself. Two regions that stay on
// the page for its whole life (a region created with its text is not read):
// a polite one with the status sentence, which changes with the view and the
// step only (never with the figures), and an assertive one with the failure.
// It lies outside the part of the page that the quit dialog makes inert.

import { h } from '../dom.js';
import { againText, errorText, stillTryingText, successText, waitingText } from '../wording.js';

export class Announcer {
  constructor({ t, appName = '', language = 'en' }) {
    Object.assign(this, { t, appName, language });
    this.polite = h('div', { class: 'announce', role: 'status', 'aria-live': 'polite', 'aria-atomic': 'true' });
    this.assertive = h('div', { class: 'announce', role: 'alert', 'aria-live': 'assertive', 'aria-atomic': 'true' });
    this.el = h('div', { class: 'announcer' }, this.polite, this.assertive);
  }

  update({ progressType, installInfo, stillTrying, msg, failedRuns }) {
    const { t } = this;
    let status = '';
    let alert = '';
    switch (progressType) {
      case 'getInfo':
        status = stillTrying ? stillTryingText(t) : waitingText(t);
        break;
      case 'download':
      case 'install':
        status = installInfo ?? '';
        break;
      case 'success':
        status = successText(t, this.appName);
        break;
      case 'error':
        alert = [againText(t, failedRuns, this.language), errorText(t, msg)].filter(Boolean).join(' ');
        break;
      default:
        break;
    }
    if (this.polite.textContent !== status) this.polite.textContent = status;
    if (this.assertive.textContent !== alert) this.assertive.textContent = alert;
  }
}
