// The bundle's drawn pictures come at two densities: "<name>.png" and
// "<name>@2x.png" beside it (scripts/render-art renders both from the SVG).
// The page names both and lets the engine pick by the screen's density; the
// layout size is that of the 1x picture.

// "swiper/slide00.png" → "swiper/slide00@2x.png"
export function doubleDensity(path) {
  return path.replace(/(\.[a-z0-9]+)$/i, '@2x$1');
}

// The srcset of an <img> for `path`.
export function srcset(path) {
  return `${path} 1x, ${doubleDensity(path)} 2x`;
}

// The background-image values for `path`, most capable last: a plain url()
// for engines without image-set(), then the prefixed and the standard form.
// Assigning them in order leaves the last one the engine accepts.
export function backgroundImages(path) {
  const one = JSON.stringify(path);
  const two = JSON.stringify(doubleDensity(path));
  return [
    `url(${one})`,
    `-webkit-image-set(url(${one}) 1x, url(${two}) 2x)`,
    `image-set(url(${one}) 1x, url(${two}) 2x)`,
  ];
}
