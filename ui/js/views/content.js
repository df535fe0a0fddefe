// Content: the waiting text, the progress bar with its status line, or the
// final button.

import { h } from '../dom.js';

export class Content {
  constructor({ t, onRetry, onOk = () => {} }) {
    Object.assign(this, { t, onRetry, onOk });
    this.el = h('main', { class: 'content' });
    this.shown = null;
    this.bar = null;
  }

  update({ progressType, progress, installInfo, downloadSpeed }) {
    const { t } = this;
    const view = progressType === 'install' || progressType === 'download' ? 'progress' : progressType;
    if (view !== this.shown) {
      this.shown = view;
      this.el.dataset.view = progressType;
      this.el.replaceChildren(this.build(view));
    }
    this.el.dataset.view = progressType;
    if (view === 'progress') {
      // A step without a percentage (the application's own installation)
      // shows a stripe that keeps moving along the track: busy, not done.
      const known = typeof progress === 'number' && Number.isFinite(progress);
      const value = known ? Math.min(100, Math.max(0, progress)) : null;
      this.bar.fill.style.width = known ? `${value}%` : '';
      this.bar.fill.classList.toggle('indeterminate', !known);
      this.bar.track.classList.toggle('indeterminate', !known);
      if (known) this.bar.track.setAttribute('aria-valuenow', String(Math.round(value)));
      else this.bar.track.removeAttribute('aria-valuenow');
      this.bar.info.textContent = installInfo;
      this.bar.speed.textContent = progressType === 'download' ? downloadSpeed : '';
    }
    if (view === 'getInfo') {
      this.el.querySelector('.waiting').textContent =
        `${t('Getting installation information')}, ${t('please be patient...')}`;
    }
  }

  build(view) {
    const { t } = this;
    switch (view) {
      case 'progress': {
        const fill = h('div', { class: 'progress-fill' });
        const track = h('div', { class: 'progress-track', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100 }, fill);
        const info = h('span', { class: 'status-info' });
        const speed = h('span', { class: 'status-speed' });
        this.bar = { track, fill, info, speed };
        return h('div', { class: 'progress-view' }, track, h('div', { class: 'status-line' }, info, speed));
      }
      case 'error':
        return h('button', { class: 'btn btn-primary btn-retry', onclick: () => this.onRetry() }, t('Retry'));
      case 'success':
        return h('button', { class: 'btn btn-primary btn-ok', onclick: () => this.onOk() }, t('OK'));
      default:
        return h('p', { class: 'waiting' });
    }
  }
}
