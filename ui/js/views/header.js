// Header: the carousel while the installation runs, the error or success
// picture with its text at the end. `pictures` names the theme's picture
// folder; an error text shows in its friendly wording when it is a known one
// (with a line saying so when a retry failed again); the success text says
// that the product (`appName`) is installed. `language` is the page's tag.

import { h } from '../dom.js';
import { writeText } from '../phrases.js';
import { srcset } from '../pictures.js';
import { againText, errorText, successText } from '../wording.js';
import { Carousel } from './carousel.js';

export class Header {
  constructor({ slides, pictures, t, appName = '', language = 'en' }) {
    Object.assign(this, { slides, pictures, t, appName, language });
    this.el = h('header', { class: 'header' });
    this.carousel = null;
    this.shown = null; // the key of what is drawn
  }

  update({ progressType, msg, failedRuns }) {
    const final = progressType === 'error' || progressType === 'success';
    const key = final ? `${progressType}\u0000${msg ?? ''}\u0000${failedRuns}` : 'carousel';
    if (key !== this.shown) {
      this.shown = key;
      this.carousel?.destroy();
      this.carousel = null;
      this.el.replaceChildren();
      if (final) this.el.append(this.finalView(progressType, msg, failedRuns));
      else {
        this.carousel = new Carousel(this.slides, this.t, this.language);
        this.el.append(this.carousel.el);
      }
    }
    this.carousel?.updateTexts();
  }

  successText() {
    return successText(this.t, this.appName);
  }

  finalView(progressType, msg, failedRuns) {
    const error = progressType === 'error';
    const picture = `${this.pictures}/${error ? 'error.png' : 'succeed.png'}`;
    const text = h('p', { class: 'final-text' });
    writeText(text, error ? errorText(this.t, msg) : this.successText(), this.language);
    const again = error ? againText(this.t, failedRuns, this.language) : '';
    return h(
      'div',
      { class: `final final-${progressType}` },
      h('img', { src: picture, srcset: srcset(picture), width: 180, height: 120, alt: '', draggable: 'false' }),
      again ? h('p', { class: 'final-again' }, again) : null,
      text,
    );
  }
}
