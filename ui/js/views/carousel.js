// Carousel: the slides of the profile, changing by themselves in an endless
// loop. Each new slide fades in over the previous one, which stays fully
// opaque beneath it until the fade is over. The root's data-active and
// data-fading attributes tell which slide is shown and whether a change runs.

import { h } from '../dom.js';
import { backgroundImages } from '../pictures.js';

export const SLIDE_STAY_MS = 3000;
export const SLIDE_FADE_MS = 1500;
const DEFAULT_HEIGHT = 250;

export class Carousel {
  constructor(slides, t) {
    this.t = t;
    this.slides = slides.map((slide) => this.slideElement(slide));
    // As tall as the tallest slide of the profile (the shipped slides: 250 px).
    const height = Math.max(0, ...slides.map((s) => Number(s.height) || 0)) || DEFAULT_HEIGHT;
    this.el = h('div', { class: 'carousel', style: { height: `${height}px` } }, this.slides.map((s) => s.box));
    this.active = 0;
    this.timer = null;
    this.show(0);
    this.schedule(SLIDE_STAY_MS, () => this.next());
  }

  slideElement(slide) {
    const { left, top, right } = slide.pos;
    // The text's own direction decides its alignment: an English slide text
    // stays left-aligned on an Arabic page.
    const text = h('p', { dir: 'auto' });
    const box = h(
      'div',
      {
        class: 'slide',
        style: { width: `${slide.width}px`, height: `${slide.height}px` },
      },
      h(
        'div',
        {
          class: 'slide-text',
          style: {
            left: `${left}px`,
            top: `${top}px`,
            width: `${right - left}px`,
            color: slide.textColor,
            fontSize: `${slide.fontSize}px`,
          },
        },
        text,
      ),
    );
    for (const value of backgroundImages(`swiper/${slide.image}`)) box.style.backgroundImage = value;
    return { box, text, name: slide.name };
  }

  // Texts are looked up on every update: slide texts join the tables after
  // the first render.
  updateTexts() {
    for (const slide of this.slides) slide.text.textContent = this.t(slide.name);
  }

  show(index) {
    this.slides.forEach((s, i) => s.box.classList.toggle('active', i === index));
    this.el.dataset.active = String(index);
    this.el.dataset.fading = 'false';
  }

  next() {
    if (this.slides.length < 2) return;
    const previous = this.slides[this.active];
    this.active = (this.active + 1) % this.slides.length;
    const incoming = this.slides[this.active];
    previous.box.classList.replace('active', 'previous');
    incoming.box.classList.add('entering');
    void incoming.box.offsetWidth; // start the transition from opacity 0
    incoming.box.classList.add('active');
    this.el.dataset.active = String(this.active);
    this.el.dataset.fading = 'true';
    this.schedule(SLIDE_FADE_MS, () => {
      previous.box.classList.remove('previous');
      incoming.box.classList.remove('entering');
      this.el.dataset.fading = 'false';
      this.schedule(SLIDE_STAY_MS, () => this.next());
    });
  }

  schedule(ms, fn) {
    this.timer = setTimeout(fn, ms);
  }

  destroy() {
    clearTimeout(this.timer);
    this.el.remove();
  }
}
