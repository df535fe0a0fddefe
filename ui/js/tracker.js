// Reports installation states to the tracking window, each new state once.

// The values that reach the tracking pages.
export const TrackState = Object.freeze({
  PARSE: 'Parsing',
  DOWNLOAD: 'Downloading',
  INSTALL: 'Installing',
  ERROR: 'error',
  SUCCESS: 'success',
  NONE: 'none',
});

const TRACE_KEY_OF_STATE = {
  [TrackState.INSTALL]: 'install',
  [TrackState.DOWNLOAD]: 'download',
  [TrackState.SUCCESS]: 'success',
  [TrackState.ERROR]: 'error',
};

// The tracking page for `state`: the override when set, else the profile's
// "trace" entry for the state (none for "Parsing").
export function traceUrlFor(state, override, trace) {
  if (override) return override;
  const key = TRACE_KEY_OF_STATE[state];
  return key && trace ? trace[key] : undefined;
}

// `post(url)` sends the URL (not awaited); `now()` gives epoch milliseconds.
// `getOverride()` and `getTrace()` are read at each call. The last tracked
// state lives in the tracker and so survives a retry.
export function createTracker({ post, now, getOverride, getTrace, log = console }) {
  let last = TrackState.NONE;
  return {
    get lastState() { return last; },
    track(state) {
      if (state === last) return;
      last = state;
      try {
        const url = traceUrlFor(state, getOverride(), getTrace());
        if (!url) return;
        post(`${url}?state=${state}&nocache=${now()}`);
      } catch (e) {
        log.log('can not postStateToTracker', e);
      }
    },
  };
}
