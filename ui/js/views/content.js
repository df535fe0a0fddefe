// Content: the progress bar with its status line (also while the
// installation information is fetched), or the final button.
//
// One bar serves the whole run: the controller only ever moves it forward.
// The fill is scaled (a transform, drawn without a new layout), and a step
// without a percentage shows a stripe running along the track (over the full
// bar while the application itself is installed). focusTarget() names the
// control the keyboard belongs to in the current view (the final button), so
// that Return works without a first Tab.

import { h } from '../dom.js';

const VIEWS = { getInfo: 'progress', download: 'progress', install: 'progress' };

export class Content {
  constructor({ t, onRetry, onOk = () => {} }) {
    Object.assign(this, { t, onRetry, onOk });
    this.el = h('main', { class: 'content' });
    this.shown = null;
    this.bar = null;
    this.button = null;
    this.drawn = {};
  }

  update({ progressType, progress, busy, installInfo, downloadSpeed, downloadSize, timeLeft }) {
    const { t } = this;
    const view = VIEWS[progressType] ?? progressType;
    const changed = view !== this.shown;
    this.viewChanged = changed;
    if (changed) {
      this.shown = view;
      this.drawn = {};
      this.button = null;
      this.el.replaceChildren(this.build(view));
    }
    this.el.dataset.view = progressType;
    if (view !== 'progress') return;
    const value = Math.min(100, Math.max(0, Number.isFinite(progress) ? progress : 0));
    const waiting = progressType === 'getInfo';
    const download = progressType === 'download';
    this.write('fill', value, () => {
      this.bar.fill.style.transform = `scaleX(${value / 100})`;
      this.bar.track.setAttribute('aria-valuenow', String(Math.round(value)));
    });
    this.write('busy', `${busy}:${value >= 100}`, () => {
      this.bar.track.classList.toggle('busy', Boolean(busy));
      this.bar.track.classList.toggle('full', value >= 100);
    });
    const info = waiting ? `${t('Getting installation information')}, ${t('please be patient...')}` : installInfo;
    this.write('info', info, () => { this.bar.info.textContent = info; });
    this.write('waiting', waiting, () => this.bar.line.classList.toggle('waiting', waiting));
    this.write('size', download ? downloadSize ?? '' : '', (text) => { this.bar.size.textContent = text; });
    this.write('speed', download ? downloadSpeed ?? '' : '', (text) => { this.bar.speed.textContent = text; });
    this.write('time', download ? timeLeft ?? '' : '', (text) => { this.bar.time.textContent = text; });
  }

  // Touches the page only when a value changed: an unchanged bar costs no
  // style change, no layout and no paint.
  write(key, value, apply) {
    if (Object.prototype.hasOwnProperty.call(this.drawn, key) && this.drawn[key] === value) return;
    this.drawn[key] = value;
    apply(value);
  }

  // Whether the last update() drew another view.
  viewChanged = false;

  focusTarget() {
    return this.button;
  }

  build(view) {
    const { t } = this;
    switch (view) {
      case 'progress': {
        const fill = h('div', { class: 'progress-fill' });
        const stripe = h('div', { class: 'progress-stripe' });
        const track = h(
          'div',
          { class: 'progress-track', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100 },
          fill,
          stripe,
        );
        const info = h('span', { class: 'status-info' });
        const size = h('span', { class: 'status-size' });
        const speed = h('span', { class: 'status-speed' });
        const time = h('span', { class: 'status-time' });
        const line = h(
          'div',
          { class: 'status-line' },
          h('span', { class: 'status-start' }, info, size),
          h('span', { class: 'status-end' }, speed, time),
        );
        this.bar = { track, fill, info, size, speed, time, line };
        return h('div', { class: 'progress-view' }, track, line);
      }
      case 'error':
        this.button = h('button', { class: 'btn btn-primary btn-retry', onclick: () => this.onRetry() }, t('Retry'));
        return this.button;
      case 'success':
        this.button = h('button', { class: 'btn btn-primary btn-ok', onclick: () => this.onOk() }, t('OK'));
        return this.button;
      default:
        return h('p', { class: 'waiting' });
    }
  }
}
