// A stand-in for the installer shell, for tests and for viewing the page in a
// plain browser ("index.html?fake=success"). Scenarios:
//   success | error   a scripted installation that ends that way
//   manual            nothing happens by itself; tests drive it through emit()
//   init-error        the init call fails
//   install-error     the install call fails (as with a missing argument)
// Options in the query: trace=<url> (the tracking override init answers),
// listen=sync (listen returns the unlisten function instead of a promise).

const MB = 1024 * 1024;

export function createFakeShell(scenario, options = new URLSearchParams()) {
  const listeners = new Map();
  const calls = [];
  let closeHandler = null;
  let finishInstall = null;

  const emit = (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    if (event === 'install_finished' && finishInstall) {
      finishInstall(null);
      finishInstall = null;
    }
  };

  const script = (failure) => {
    const steps = [[300, 'install_state_changed', { state: 'Parsing', role: null, progress: null, total_bytes: null }]];
    for (let p = 0; p <= 100; p += 2) {
      steps.push([80, 'install_state_changed', { state: 'Downloading', role: null, progress: p, total_bytes: 96 * MB }]);
    }
    steps.push([400, 'install_state_changed', { state: 'Installing', role: 'installer', progress: null, total_bytes: null }]);
    steps.push([1500, 'install_finished', failure ? { error: true, message: 'Download failed' } : { error: false, message: null }]);
    let at = 0;
    for (const [delay, event, payload] of steps) {
      at += delay;
      setTimeout(() => emit(event, payload), at);
    }
  };

  const answer = (command, args) => {
    switch (command) {
      case 'init':
        if (scenario === 'init-error') return Promise.reject('init failed');
        return Promise.resolve(JSON.stringify({ env: { traceURL: options.get('trace') ?? '' } }));
      case 'install':
        if (scenario === 'install-error') return Promise.reject('invalid args `appId` for command `install`');
        for (const key of ['name', 'appId', 'feedUrl', 'business', 'product', 'brand']) {
          if (typeof args[key] !== 'string') return Promise.reject(`invalid args \`${key}\` for command \`install\``);
        }
        if (scenario === 'success' || scenario === 'error') script(scenario === 'error');
        return new Promise((resolve) => { finishInstall = resolve; });
      case 'log': case 'post_state_to_tracer': case 'write_extra_app_info': case 'quit_app':
        return Promise.resolve(null);
      default:
        return Promise.reject(`command ${command} not found`);
    }
  };

  return {
    calls,
    emit,
    // Simulates the window's close button.
    requestClose: () => closeHandler?.({ preventDefault() {} }),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    commands: (name) => calls.filter((c) => c.command === name),

    invoke(command, args = {}) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)), at: Date.now() });
      return answer(command, args);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      const unlisten = () => listeners.get(event).delete(handler);
      return options.get('listen') === 'sync' ? unlisten : Promise.resolve(unlisten);
    },
    setSize(width, height) {
      calls.push({ command: 'setSize', args: { width, height }, at: Date.now() });
    },
    show() {
      calls.push({ command: 'show', args: {}, at: Date.now() });
    },
    onCloseRequested(handler) {
      closeHandler = handler;
    },
  };
}
