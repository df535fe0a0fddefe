// The bridge between the installer page and the installer process, injected by
// the shell into the window "main" at document start (top frame only, pages of
// the shell's own origin only). The tracking window never gets it.
//
// Contract offered to the page as window.__LARKWELL__:
//   invoke(command, args = {}) -> Promise
//     Calls a command of the installer. Resolves with the command's answer (a
//     JSON value; `init` answers a JSON *text* that the page parses) or
//     rejects with the error text (a string), e.g. "command Init not found" or
//     "invalid args `appId` for command `install`: missing key".
//   listen(event, handler) -> unlisten function
//     handler({event, payload}) for every event of that name, in the order the
//     installer emitted them ("install_state_changed", "install_finished").
//     Several handlers per event are allowed; unlisten() removes this one.
//   setSize(width, height) -> Promise
//     Sets the inner size of "main" in logical pixels.
//   show() -> Promise
//     Shows "main", which starts hidden so that it never appears before its
//     page has drawn its first view (the shell shows it by itself if the page
//     does not ask in time).
//   onCloseRequested(handler) -> unlisten function
//     A close request of "main" (its close button) is always cancelled by the
//     shell and reported here; handler() shows the page's own dialog. The
//     command `quit_app` closes the window without asking.
//
// Wire format (private to this file and src/shell/bridge_protocol.h):
//   page -> shell: window.webkit.messageHandlers.larkwell.postMessage(
//                    JSON.stringify({id, command, args}))
//     window operations use the reserved commands "window:set_size" and
//     "window:show".
//   shell -> page: scripts calling window.__LARKWELL_IPC__.resolve(id, ok, value)
//     and window.__LARKWELL_IPC__.emit(event, payload); the close request
//     arrives as the event "window:close_requested".
(function () {
  'use strict';
  if (window.top !== window || window.__LARKWELL__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.larkwell;
  if (!channel) return;

  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();

  function send(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({ id: id, command: String(command), args: args === undefined ? {} : args }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    var entry = { handler: handler };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }

  Object.defineProperty(window, '__LARKWELL_IPC__', {
    value: Object.freeze({
      resolve: function (id, ok, value) {
        var call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(value); else call.reject(value);
      },
      emit: function (event, payload) {
        var set = listeners.get(event);
        if (!set) return;
        Array.from(set).forEach(function (entry) {
          try { entry.handler({ event: event, payload: payload }); } catch (error) { console.error(error); }
        });
      },
    }),
  });

  Object.defineProperty(window, '__LARKWELL__', {
    value: Object.freeze({
      invoke: function (command, args) { return send(command, args); },
      listen: function (event, handler) { return listen(event, handler); },
      setSize: function (width, height) { return send('window:set_size', { width: width, height: height }); },
      show: function () { return send('window:show', {}); },
      onCloseRequested: function (handler) {
        return listen('window:close_requested', function () { handler(); });
      },
    }),
  });
})();
