// Content: the progress bar with its status line (also while the
// installation information is fetched), or the final button.
//
// One bar serves the whole run: the controller only ever moves it forward.
// The fill is scaled (a transform, drawn without a new layout), and a step
// without a percentage shows a stripe running along the track (over the full
// bar while the application itself is installed). focusTarget() names the
// control the keyboard belongs to in the current view (the final button), so
// that Return works without a first Tab.
//
// For assistive technology the bar is a named progress bar (its name is the
// status text, its value the figures the user reads, none while the stripe
// runs); the announcements live in the Announcer, not here, so the figures
// changing every second are never read out.

import { h } from '../dom.js';
import { writeText } from '../phrases.js';
import { stillTryingText, waitingText } from '../wording.js';

const VIEWS = { getInfo: 'progress', download: 'progress', install: 'progress' };

export class Content {
  constructor({ t, onRetry, onOk = () => {}, language = 'en' }) {
    Object.assign(this, { t, onRetry, onOk, language });
    this.percent = null; // made when first needed: not on the way to the first view
    this.el = h('main', { class: 'content' });
    this.shown = null;
    this.bar = null;
    this.button = null;
    this.drawn = {};
  }

  update({ progressType, progress, busy, installInfo, downloadSpeed, downloadSize, timeLeft, stillTrying }) {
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
    });
    this.write('busy', `${busy}:${value >= 100}`, () => {
      this.bar.track.classList.toggle('busy', Boolean(busy));
      this.bar.track.classList.toggle('full', value >= 100);
    });
    // The value for assistive technology: "45 of 101 MB" while downloading,
    // a percentage otherwise, nothing while no percentage is known.
    const percent = () => {
      this.percent ??= new Intl.NumberFormat(this.language, { style: 'percent' });
      return this.percent.format(Math.round(value) / 100);
    };
    const valueText = busy ? null : (download && downloadSize) || percent();
    this.write('value', `${Math.round(value)}\u0000${valueText}`, () => {
      const { track } = this.bar;
      if (valueText === null) {
        track.removeAttribute('aria-valuenow');
        track.removeAttribute('aria-valuetext');
      } else {
        track.setAttribute('aria-valuenow', String(Math.round(value)));
        track.setAttribute('aria-valuetext', valueText);
      }
    });
    const info = waiting ? waitingText(t) : installInfo;
    this.write('info', info, () => writeText(this.bar.info, info, this.language));
    this.write('waiting', waiting, () => this.bar.line.classList.toggle('waiting', waiting));
    const note = waiting && stillTrying ? stillTryingText(t) : '';
    this.write('note', note, () => {
      writeText(this.bar.note, note, this.language);
      this.bar.note.hidden = !note;
    });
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
          { class: 'progress-track', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-labelledby': 'status-info' },
          fill,
          stripe,
        );
        const info = h('span', { class: 'status-info', id: 'status-info' });
        const note = h('p', { class: 'status-note', hidden: true });
        const size = h('span', { class: 'status-size' });
        const speed = h('span', { class: 'status-speed' });
        const time = h('span', { class: 'status-time' });
        const line = h(
          'div',
          { class: 'status-line' },
          h('span', { class: 'status-start' }, info, size),
          h('span', { class: 'status-end' }, speed, time),
        );
        this.bar = { track, fill, info, size, speed, time, line, note };
        return h('div', { class: 'progress-view' }, track, line, note);
      }
      case 'error':
        this.button = h('button', { class: 'btn btn-primary btn-retry', type: 'button', onclick: () => this.onRetry() }, t('Retry'));
        return this.button;
      case 'success':
        this.button = h('button', { class: 'btn btn-primary btn-ok', type: 'button', onclick: () => this.onOk() }, t('OK'));
        return this.button;
      default:
        return h('p', { class: 'waiting' });
    }
  }
}
