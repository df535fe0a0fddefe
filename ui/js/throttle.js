// Leading-and-trailing throttle: the first call after a quiet period runs at
// once; calls within the next `ms` are collapsed and the latest of them runs
// when the window ends (which opens a new window). `timers` supplies
// setTimeout/clearTimeout so tests can drive the clock.
export function throttle(fn, ms, timers = globalThis) {
  let timer = null;
  let pending = null;

  const openWindow = () => {
    timer = timers.setTimeout(() => {
      timer = null;
      if (pending) {
        const args = pending;
        pending = null;
        fn(...args);
        openWindow();
      }
    }, ms);
  };

  const throttled = (...args) => {
    if (timer === null) {
      fn(...args);
      openWindow();
    } else {
      pending = args;
    }
  };
  // Runs a pending call now (if any) and closes the window.
  throttled.flush = () => {
    const args = pending;
    throttled.cancel();
    if (args) fn(...args);
  };
  // Drops a pending call and closes the window.
  throttled.cancel = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    pending = null;
  };
  return throttled;
}
