// Header: the carousel while the installation runs, the error or success
// picture with its text at the end. `theme` names the picture folder.

import { h } from '../dom.js';
import { Carousel } from './carousel.js';

export class Header {
  constructor({ slides, theme, t }) {
    Object.assign(this, { slides, theme, t });
    this.el = h('header', { class: 'header' });
    this.carousel = null;
    this.shown = null; // the key of what is drawn
  }

  update({ progressType, msg }) {
    const final = progressType === 'error' || progressType === 'success';
    const key = final ? `${progressType}\u0000${msg ?? ''}` : 'carousel';
    if (key !== this.shown) {
      this.shown = key;
      this.carousel?.destroy();
      this.carousel = null;
      this.el.replaceChildren();
      if (final) this.el.append(this.finalView(progressType, msg));
      else {
        this.carousel = new Carousel(this.slides, this.t);
        this.el.append(this.carousel.el);
      }
    }
    this.carousel?.updateTexts();
  }

  finalView(progressType, msg) {
    const picture = progressType === 'error' ? 'error.png' : 'succeed.png';
    return h(
      'div',
      { class: `final final-${progressType}` },
      h('img', { src: `${this.theme}/${picture}`, width: 180, height: 120, alt: '', draggable: 'false' }),
      h('p', { class: 'final-text' }, this.t(msg ?? '')),
    );
  }
}
