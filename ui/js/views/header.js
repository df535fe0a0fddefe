// Header: the carousel while the installation runs, the error or success
// picture with its text at the end. `pictures` names the theme's picture
// folder; an error text shows in its friendly wording when it is a known one;
// the success text says that the product (`appName`) is installed.

import { h } from '../dom.js';
import { errorKey } from '../errors.js';
import { srcset } from '../pictures.js';
import { Carousel } from './carousel.js';

export class Header {
  constructor({ slides, pictures, t, appName = '' }) {
    Object.assign(this, { slides, pictures, t, appName });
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

  successText() {
    return this.t('%{app} is installed').replace('%{app}', this.appName);
  }

  finalView(progressType, msg) {
    const picture = `${this.pictures}/${progressType === 'error' ? 'error.png' : 'succeed.png'}`;
    return h(
      'div',
      { class: `final final-${progressType}` },
      h('img', { src: picture, srcset: srcset(picture), width: 180, height: 120, alt: '', draggable: 'false' }),
      h('p', { class: 'final-text' }, progressType === 'error' ? this.t(errorKey(msg)) : this.successText()),
    );
  }
}
