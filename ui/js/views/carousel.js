// Carousel: the slides of the profile, changing by themselves in an endless
// loop. Each new slide fades in over the previous one, which stays fully
// opaque beneath it until the fade is over; with the system's reduce-motion
// setting a slide replaces the previous one without a fade. The carousel
// holds still while the pointer or the keyboard focus is on it, and its
// pause button stops it until pressed again. Only the shown slide is
// exposed to assistive technology. The root's data-active and data-fading
// attributes tell which slide is shown and whether a change runs.

import { h, svg } from '../dom.js';
import { languageTag } from '../i18n.js';
import { writeText } from '../phrases.js';
import { backgroundImages } from '../pictures.js';

export const SLIDE_STAY_MS = 3000;
export const SLIDE_FADE_MS = 1500;
const DEFAULT_HEIGHT = 250;

const PAUSE_ICON = `<svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
  <path d="M5 3.5v9M11 3.5v9" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"/></svg>`;
const PLAY_ICON = `<svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
  <path d="M5 3.2v9.6a.6.6 0 0 0 .9.5l7.6-4.8a.6.6 0 0 0 0-1L5.9 2.7a.6.6 0 0 0-.9.5z" fill="currentColor"/></svg>`;

// Relative luminance of a CSS hex colour (#rgb or #rrggbb), or null.
function luminance(colour) {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(String(colour ?? '').trim());
  if (!m) return null;
  const hex = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  const [r, g, b] = [0, 2, 4].map((i) => {
    const v = parseInt(hex.slice(i, i + 2), 16) / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

const keyboardFocus = (el) =>
  el.ownerDocument.documentElement.dataset.input === 'keyboard' || (el.matches?.(':focus-visible') ?? false);

const reducedMotion = () => globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;

export class Carousel {
  // t: the translator (t.source names the table a text comes from);
  // language: the page's tag.
  constructor(slides, t, language = 'en') {
    this.t = t;
    this.language = language;
    this.slides = slides.map((slide) => this.slideElement(slide));
    this.paused = false; // by the pause button
    this.pointer = false;
    this.focused = false;
    this.pauseButton = h('button', { class: 'carousel-pause', type: 'button', onclick: () => this.togglePause() });
    // As tall as the tallest slide of the profile (the shipped slides: 250 px).
    const height = Math.max(0, ...slides.map((s) => Number(s.height) || 0)) || DEFAULT_HEIGHT;
    this.el = h(
      'div',
      {
        class: 'carousel',
        style: { height: `${height}px` },
        onmouseenter: () => this.hold('pointer', true),
        onmouseleave: () => this.hold('pointer', false),
        // The keyboard's focus holds it; a click on the pause button does not
        // (its focus would keep the slides still after the pointer left).
        onfocusin: (e) => this.hold('focused', keyboardFocus(e.target)),
        onfocusout: (e) => this.hold('focused', this.el.contains(e.relatedTarget)),
      },
      this.slides.map((s) => s.box),
      this.slides.length > 1 ? this.pauseButton : null,
    );
    this.active = 0;
    this.timer = null; // the stay between two changes
    this.fadeTimer = null;
    this.show(0);
    this.updatePauseButton();
    this.resume();
  }

  slideElement(slide) {
    const { left, top, right } = slide.pos;
    // The caption is laid out in the page's direction; a caption from
    // another language's table (the English fallback) keeps its own
    // direction and language inside it.
    const text = h('span', { class: 'slide-caption', dir: 'auto' });
    const light = (luminance(slide.textColor) ?? 1) > 0.18;
    const box = h(
      'div',
      { class: 'slide', style: { width: `${slide.width}px`, height: `${slide.height}px` } },
      h(
        'div',
        {
          // A scrim behind light text (a light one behind dark text) keeps
          // the caption readable on any part of the picture.
          class: `slide-text ${light ? 'on-scrim-dark' : 'on-scrim-light'}`,
          style: {
            left: `${left}px`,
            top: `${top}px`,
            width: `${right - left}px`,
            color: slide.textColor,
            fontSize: `${slide.fontSize}px`,
          },
        },
        h('p', {}, text),
      ),
    );
    for (const value of backgroundImages(`swiper/${slide.image}`)) box.style.backgroundImage = value;
    return { box, text, name: slide.name, shown: null };
  }

  // Texts are looked up on every update: slide texts join the tables after
  // the first render.
  updateTexts() {
    for (const slide of this.slides) {
      const value = this.t(slide.name);
      const source = this.t.source?.(slide.name);
      const lang = source ? languageTag(source) : this.language;
      if (slide.shown === `${lang}\u0000${value}`) continue;
      slide.shown = `${lang}\u0000${value}`;
      slide.text.lang = lang;
      writeText(slide.text, value, lang);
    }
    this.updatePauseButton();
  }

  updatePauseButton() {
    const label = this.t(this.paused ? 'Play slides' : 'Pause slides');
    if (this.pauseButton.getAttribute('aria-label') === label) return;
    this.pauseButton.setAttribute('aria-label', label);
    this.pauseButton.replaceChildren(svg(this.paused ? PLAY_ICON : PAUSE_ICON));
  }

  togglePause() {
    this.paused = !this.paused;
    this.updatePauseButton();
    if (this.paused) this.stop();
    else this.resume();
  }

  hold(what, on) {
    if (this[what] === on) return;
    this[what] = on;
    if (on) this.stop();
    else this.resume();
  }

  running() {
    return !this.paused && !this.pointer && !this.focused && this.slides.length > 1;
  }

  // Stops the automatic change; a fade under way ends as it would.
  stop() {
    clearTimeout(this.timer);
    this.timer = null;
  }

  // Starts the stay of the shown slide afresh, unless held or paused.
  resume() {
    if (!this.running() || this.timer !== null || this.fadeTimer !== null || this.destroyed) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.next();
    }, SLIDE_STAY_MS);
  }

  show(index) {
    this.slides.forEach((s, i) => {
      s.box.classList.toggle('active', i === index);
      s.box.setAttribute('aria-hidden', String(i !== index));
    });
    this.el.dataset.active = String(index);
    this.el.dataset.fading = 'false';
  }

  next() {
    if (this.slides.length < 2 || !this.running()) return;
    const previous = this.slides[this.active];
    this.active = (this.active + 1) % this.slides.length;
    const incoming = this.slides[this.active];
    if (reducedMotion()) {
      this.show(this.active);
      this.resume();
      return;
    }
    previous.box.classList.replace('active', 'previous');
    previous.box.setAttribute('aria-hidden', 'true');
    incoming.box.classList.add('entering');
    void incoming.box.offsetWidth; // start the transition from opacity 0
    incoming.box.classList.add('active');
    incoming.box.setAttribute('aria-hidden', 'false');
    this.el.dataset.active = String(this.active);
    this.el.dataset.fading = 'true';
    this.fadeTimer = setTimeout(() => {
      this.fadeTimer = null;
      previous.box.classList.remove('previous');
      incoming.box.classList.remove('entering');
      this.el.dataset.fading = 'false';
      this.resume();
    }, SLIDE_FADE_MS);
  }

  destroy() {
    this.destroyed = true;
    clearTimeout(this.timer);
    clearTimeout(this.fadeTimer);
    this.el.remove();
  }
}
