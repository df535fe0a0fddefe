// Carousel: the slides of the profile, changing by themselves in an endless
// loop. Each new slide fades in over the previous one, which stays fully
// opaque beneath it until the fade is over. The root's data-active and
// data-fading attributes tell which slide is shown and whether a change runs.

import { h } from '../dom.js';

export const SLIDE_STAY_MS = 3000;
export const SLIDE_FADE_MS = 1500;

export class Carousel {
  constructor(slides, t) {
    this.t = t;
    this.slides = slides.map((slide) => this.slideElement(slide));
    this.el = h('div', { class: 'carousel' }, this.slides.map((s) => s.box));
    this.active = 0;
    this.timer = null;
    this.show(0);
    this.schedule(SLIDE_STAY_MS, () => this.next());
  }

  slideElement(slide) {
    const { left, top, right } = slide.pos;
    const text = h('p');
    const box = h(
      'div',
      {
        class: 'slide',
        style: {
          width: `${slide.width}px`,
          height: `${slide.height}px`,
          backgroundImage: `url(${JSON.stringify(`swiper/${slide.image}`)})`,
        },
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
