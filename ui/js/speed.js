// The download's figures as the user reads them: the speed, "x of y MB" and
// the time left, in the user's language and in 1000-byte units (as macOS
// counts). Pure, apart from the meter's own samples.

// How far back the speed looks, and how long the meter must have watched
// before it names a time left (a rate over a shorter span still jumps).
export const SPEED_WINDOW_MS = 5000;
export const STEADY_AFTER_MS = 3000;

// The meter counts only bytes fetched by this run: the first reading with a
// size is its base, so bytes a resumed download found already on disk never
// count as speed. `sample(bytes, total, at)` takes a reading (bytes done of
// `total`, at epoch milliseconds); `figures(at)` gives { rate, remaining,
// steady } or null before two readings a moment apart: rate in bytes per
// second over the last SPEED_WINDOW_MS, remaining in seconds once steady.
export function createSpeedMeter() {
  let base = null;
  let samples = [];
  let total = 0;
  // Keeps the readings inside the window and the last one before it, which
  // starts the window.
  const trim = (at) => {
    while (samples.length > 1 && samples[1].at <= at - SPEED_WINDOW_MS) samples.shift();
  };
  return {
    reset() {
      base = null;
      samples = [];
      total = 0;
    },
    sample(bytes, size, at) {
      if (!(size > 0) || !Number.isFinite(bytes)) return;
      total = size;
      if (!base) base = { at, bytes };
      samples.push({ at, bytes });
      trim(at);
    },
    figures(at) {
      if (!base) return null;
      trim(at);
      const start = samples[0];
      const last = samples.at(-1);
      const seconds = (at - start.at) / 1000;
      if (seconds <= 0) return null;
      const rate = Math.max(0, (last.bytes - start.bytes) / seconds);
      const steady = at - base.at >= STEADY_AFTER_MS && rate > 0;
      return { rate, done: last.bytes, total, remaining: steady ? Math.max(0, total - last.bytes) / rate : null, steady };
    },
  };
}

const UNITS = [
  [1e9, 'gigabyte'],
  [1e6, 'megabyte'],
  [1e3, 'kilobyte'],
  [1, 'byte'],
];

function unitFor(bytes) {
  return UNITS.find(([size]) => bytes >= size) ?? UNITS.at(-1);
}

// Fewer decimals for larger numbers: 1.25, 12.5, 125.
function digits(value) {
  if (value >= 100) return 0;
  if (value >= 10) return 1;
  return 2;
}

// "1.25 MB/s", "812 kB/s", "1,25 MB/s" in German.
export function formatRate(bytesPerSecond, language = 'en') {
  const [size, unit] = unitFor(Math.max(bytesPerSecond, 1e3));
  const value = bytesPerSecond / size;
  return new Intl.NumberFormat(language, {
    style: 'unit',
    unit: `${unit}-per-second`,
    maximumFractionDigits: digits(value),
  }).format(value);
}

// `pattern` is the translated "%{done} of %{total}": "12.5 of 96 MB".
export function formatProgressSize(done, total, pattern, language = 'en') {
  const [size, unit] = unitFor(total);
  const figure = (bytes) => Math.min(bytes, total) / size;
  const number = new Intl.NumberFormat(language, { maximumFractionDigits: digits(figure(total)) });
  const withUnit = new Intl.NumberFormat(language, {
    style: 'unit',
    unit,
    maximumFractionDigits: digits(figure(total)),
  });
  return pattern.replace('%{done}', number.format(figure(done))).replace('%{total}', withUnit.format(figure(total)));
}

// `pattern` is the translated "%{time} left": "2 minutes left", "45 seconds
// left". Minutes from 90 seconds on (rounded up), else seconds rounded up to 5.
export function formatTimeLeft(seconds, pattern, language = 'en') {
  const [value, unit] = seconds >= 90 ? [Math.ceil(seconds / 60), 'minute'] : [Math.max(5, Math.ceil(seconds / 5) * 5), 'second'];
  const time = new Intl.NumberFormat(language, { style: 'unit', unit, unitDisplay: 'long' }).format(value);
  return pattern.replace('%{time}', time);
}
