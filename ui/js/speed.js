// The download's figures as the user reads them: the speed, "x of y MB" and
// the time left, in the user's language and in 1000-byte units (as macOS
// counts). Pure, apart from the meter's own samples.

// How far back the speed looks, and how long the meter must have watched
// before it names a time left (a rate over a shorter span still jumps).
export const SPEED_WINDOW_MS = 5000;
export const STEADY_AFTER_MS = 3000;
// Bytes found on disk are no speed. A resumed download announces the bytes it
// already has at once, as it starts: all of them start within the first
// moments of the run, so the readings of its first half second only move the
// window's start; a later one (a component started late, a retry) shows as a
// reading far above what the rate so far allows, and is set aside likewise.
export const SETTLE_MS = 500;
// No rate over less than this span of readings.
export const MIN_SPAN_MS = 500;
const JUMP_FACTOR = 8;
const JUMP_MIN_BYTES = 4e6;

// The meter counts only bytes fetched by this run. `sample(bytes, total, at)`
// takes a reading (bytes done of `total`, at epoch milliseconds);
// `figures(at)` gives { rate, done, total, remaining, steady }, or null until
// the readings span MIN_SPAN_MS after the start has settled: rate in bytes per
// second over the last SPEED_WINDOW_MS, remaining in seconds once steady.
export function createSpeedMeter() {
  let first = null; // the first reading with a size
  let start = null; // where the window's counting began
  let watched = null; // since when the meter has watched settled readings
  let samples = []; // { at, fetched }
  let found = 0; // bytes set aside as found on disk
  let total = 0;
  let done = 0;
  // Keeps the readings inside the window and the last one before it, which
  // starts the window.
  const trim = (at) => {
    while (samples.length > 1 && samples[1].at <= at - SPEED_WINDOW_MS) samples.shift();
  };
  const restart = (at, jump = false) => {
    start = at;
    if (!jump) watched = at;
    samples = [{ at, fetched: done - found }];
  };
  const rateAt = (at) => {
    trim(at);
    const from = samples[0];
    const seconds = (at - from.at) / 1000;
    if (at - start < MIN_SPAN_MS || seconds <= 0) return null;
    return Math.max(0, (samples.at(-1).fetched - from.fetched) / seconds);
  };
  return {
    reset() {
      first = null;
      start = null;
      watched = null;
      samples = [];
      found = 0;
      total = 0;
      done = 0;
    },
    sample(bytes, size, at) {
      if (!(size > 0) || !Number.isFinite(bytes)) return;
      total = size;
      const previous = done;
      done = bytes;
      if (first === null) {
        first = at;
        restart(at);
        return;
      }
      // Still settling, or fewer bytes than before (a download started over):
      // counting starts again from here.
      if (at - first < SETTLE_MS || bytes < previous) {
        restart(at);
        return;
      }
      const last = samples.at(-1);
      const step = bytes - found - last.fetched;
      const rate = rateAt(at);
      if (rate > 0 && step > JUMP_MIN_BYTES && step > JUMP_FACTOR * rate * ((at - last.at) / 1000 + 1)) {
        // Bytes that were there already; the rate is measured afresh after them.
        found += step;
        restart(at, true);
        return;
      }
      samples.push({ at, fetched: bytes - found });
      trim(at);
    },
    figures(at) {
      if (start === null) return null;
      const rate = rateAt(at);
      if (rate === null) return null;
      const steady = at - watched >= STEADY_AFTER_MS && rate > 0;
      return { rate, done, total, remaining: steady ? Math.max(0, total - done) / rate : null, steady };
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
