// Drives the bridge from inside "main" for test_shell_gui: a few calls whose
// outcomes are logged through the `log` command as one JSON line
// ("test page: ready {...}"), then, on a close request, proves the page is
// still served and calls quit_app. Loaded as an ES module from the bundle's
// own scheme, which is itself part of what the test checks.
const shell = window.__LARKWELL__;
const log = (message) => shell.invoke('log', { message });
const settle = (promise) =>
  promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));

async function run() {
  const results = {};
  results.setSize = await settle(shell.setSize(600, 400));
  results.show = await settle(shell.show());
  results.init = await settle(shell.invoke('init'));
  results.wrongCase = await settle(shell.invoke('Init'));
  results.missingArg = await settle(shell.invoke('install', { name: 'x' }));
  results.ipcIsReadOnly = (() => {
    try { window.__LARKWELL__ = null; } catch { /* strict mode only */ }
    return window.__LARKWELL__ === shell;
  })();
  const traceURL = JSON.parse(results.init.value).env.traceURL;
  results.trace = await settle(
    shell.invoke('post_state_to_tracer', { url: `${traceURL}?state=Parsing&q='</script>\u2028` }));
  shell.onCloseRequested(async () => {
    await log('test page: close requested');
    const again = await settle(shell.invoke('init'));
    await log(`test page: answered after close request ${again.ok}`);
    await shell.invoke('quit_app');
  });
  document.getElementById('out').textContent = JSON.stringify(results, null, 1);
  await log(`test page: ready ${JSON.stringify(results)}`);
}

run().catch((error) => log(`test page: failed ${error}`));
