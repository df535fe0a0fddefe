// The only module that touches the shell's injected API, window.__LARKWELL__.
//
// The shell provides invoke(command, args) → Promise, listen(event, handler)
// → Promise<unlisten> or unlisten, setSize(width, height) (inner size in
// logical pixels), show() (optional: shows the window) and
// onCloseRequested(handler). The page gets one uniform
// Bridge whatever variant the shell has:
//   invoke(command, args) → Promise of the answer (rejects with the error text)
//   listen(event, handler) → Promise<unlisten>; handler(payload) gets the
//     event's payload as a parsed JSON value
//   setSize(width, height), show(), onCloseRequested(handler): never throw
//
// Outside the shell (a plain browser), "?fake=<scenario>" in the page address
// loads the fake shell of fake-bridge.js; without it every call fails, so a
// missing shell shows the error view rather than a pretend installation.

// Event handlers may get the payload, its JSON text, or an envelope
// { event, payload }; all become the payload value.
export function unwrapPayload(message) {
  let value = message;
  if (value && typeof value === 'object' && 'payload' in value && 'event' in value) value = value.payload;
  if (typeof value === 'string') {
    try {
      return JSON.parse(value);
    } catch {
      return value;
    }
  }
  return value;
}

const NO_SHELL = {
  invoke: () => Promise.reject(new Error('the installer shell is not available')),
  listen: () => () => {},
};

// Adapts a shell API object to the Bridge described above.
export function createBridge(api, log = console) {
  const safely = (name, fn) => {
    try {
      Promise.resolve(fn()).catch((e) => log.log(`${name} failed`, e));
    } catch (e) {
      log.log(`${name} failed`, e);
    }
  };
  return {
    invoke(command, args = {}) {
      try {
        return Promise.resolve(api.invoke(command, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      try {
        return Promise.resolve(api.listen(event, (message) => handler(unwrapPayload(message)))).then(
          (unlisten) => (typeof unlisten === 'function' ? unlisten : () => {}),
        );
      } catch (e) {
        return Promise.reject(e);
      }
    },
    setSize(width, height) {
      if (typeof api.setSize === 'function') safely('setSize', () => api.setSize(width, height));
    },
    // Shows the window (it starts hidden so that its first view appears whole).
    show() {
      if (typeof api.show === 'function') safely('show', () => api.show());
    },
    onCloseRequested(handler) {
      if (typeof api.onCloseRequested !== 'function') return;
      safely('onCloseRequested', () =>
        api.onCloseRequested((event) => {
          // Closing is always the page's decision (through quit_app).
          if (event && typeof event.preventDefault === 'function') event.preventDefault();
          handler();
          return false;
        }),
      );
    },
  };
}

// The Bridge for this page: the fake shell when asked for, else the injected one.
export async function connectBridge(win = window) {
  const scenario = new URLSearchParams(win.location.search).get('fake');
  if (scenario !== null) {
    const { createFakeShell } = await import('./fake-bridge.js');
    const shell = createFakeShell(scenario || 'success', new URLSearchParams(win.location.search));
    win.__fakeShell = shell;
    return createBridge(shell);
  }
  return createBridge(win.__LARKWELL__ ?? NO_SHELL);
}
