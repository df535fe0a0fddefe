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
      // shows a moving full bar.
      const known = typeof progress === 'number' && Number.isFinite(progress);
      this.bar.fill.style.width = `${known ? Math.min(100, Math.max(0, progress)) : 100}%`;
      this.bar.fill.classList.toggle('indeterminate', !known);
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
        const info = h('span', { class: 'status-info' });
        const speed = h('span', { class: 'status-speed' });
        this.bar = { fill, info, speed };
        return h(
          'div',
          { class: 'progress-view' },
          h('div', { class: 'progress-track' }, fill),
          h('div', { class: 'status-line' }, info, speed),
        );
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
