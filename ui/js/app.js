// App: the page's controller. Owns the view state, drives one installation
// through the bridge, follows its events, reports states to the tracking
// window and quits after a success. Single-threaded like the page; every
// callback runs on the page's event loop. Views subscribe through onChange.

import { extraInfoArgs, installArgs, profileValue } from './profile.js';
import { mergeSlideTexts } from './i18n.js';
import { formatSpeed } from './speed.js';
import { throttle } from './throttle.js';
import { createTracker, TrackState } from './tracker.js';

const STATE_THROTTLE_MS = 150;
const SPEED_INTERVAL_MS = 1000;
const QUIT_DELAY_MS = 300;

export class App {
  // bridge: see bridge.js. tables: translation tables (slide texts are merged
  // into them at load). t: the translator over `tables`. clock: setTimeout,
  // clearTimeout, setInterval, clearInterval and now() (tests pass a fake).
  constructor({ bridge, appInfo, appResource, tables, t, clock = defaultClock(), log = console }) {
    Object.assign(this, { bridge, appInfo, appResource, tables, t, clock, log });
    this.state = {
      progressType: 'getInfo',
      progress: 0,
      installInfo: '',
      downloadSpeed: '',
      msg: '',
      dialogVisible: false,
    };
    this.onChange = () => {};
    this.traceOverride = '';
    this.timer = null;
    this.timestamp = 0;
    this.currentdownloadedBytes = 0;
    this.subscription = null;
    this.tracker = createTracker({
      post: (url) => this.call('post_state_to_tracer', { url }),
      now: () => this.clock.now(),
      getOverride: () => this.traceOverride,
      getTrace: () => profileValue(this.appInfo, 'trace'),
      log: this.log,
    });
  }

  set(patch) {
    Object.assign(this.state, patch);
    this.onChange(this.state);
  }

  // The page-load steps; `doc` is the page's document.
  load(doc) {
    const { width, height } = this.appResource.window;
    this.log.log('resize width to ', width, height);
    this.bridge.setSize(width, height - 50);
    this.bridge.onCloseRequested(() => this.set({ dialogVisible: true }));
    doc.addEventListener('contextmenu', (e) => e.preventDefault());
    doc.addEventListener('keydown', (e) => {
      if (e.key === 'F5') e.preventDefault();
    });
    mergeSlideTexts(this.tables, this.appResource.locale);
    return this.start();
  }

  // The start sequence; also the "Retry" action.
  async start() {
    this.set({ progressType: 'getInfo' });
    this.log.log('frontend init');
    this.call('log', { message: 'frontend init' });
    this.subscribe();
    let answer;
    try {
      answer = await this.bridge.invoke('init');
      const info = typeof answer === 'string' ? JSON.parse(answer) : answer;
      this.traceOverride = info?.env?.traceURL || '';
    } catch (e) {
      this.log.log('init error', e);
      // No installation ran: the error view has no message (not an earlier run's).
      this.set({ progressType: 'error', msg: '' });
      return;
    }
    this.startInstall();
  }

  startInstall() {
    this.log.log('install ', profileValue(this.appInfo, 'name'));
    this.bridge.invoke('install', installArgs(this.appInfo)).catch((e) => {
      this.log.log('install error', e);
      this.stopSpeedMeter();
      this.set({ progressType: 'error', msg: '' });
    });
    this.stopSpeedMeter();
    this.currentdownloadedBytes = 0;
    this.timestamp = this.clock.now();
    this.timer = this.clock.setInterval(() => {
      this.set({ downloadSpeed: formatSpeed(this.currentdownloadedBytes, this.clock.now() - this.timestamp) });
    }, SPEED_INTERVAL_MS);
  }

  stopSpeedMeter() {
    if (this.timer !== null) this.clock.clearInterval(this.timer);
    this.timer = null;
  }

  // One pair of event subscriptions per run. Handlers of an ended run are
  // ignored even before their unlisten functions have arrived.
  subscribe() {
    this.unsubscribe();
    const sub = { unlisten: [], onState: throttle((p) => this.handleState(p), STATE_THROTTLE_MS, this.clock) };
    this.subscription = sub;
    const listen = (event, handler) => {
      this.bridge.listen(event, (payload) => this.subscription === sub && handler(payload)).then(
        (unlisten) => (this.subscription === sub ? sub.unlisten.push(unlisten) : unlisten()),
        (e) => this.log.log(`listen ${event} error`, e),
      );
    };
    listen('install_state_changed', sub.onState);
    listen('install_finished', (payload) => this.handleFinished(payload));
  }

  // Ends the run's subscriptions; a state event still waiting in the
  // throttle is dropped (a finished run delivers it first, see handleFinished).
  unsubscribe() {
    const sub = this.subscription;
    if (!sub) return;
    this.subscription = null;
    sub.onState.cancel();
    for (const unlisten of sub.unlisten) unlisten();
  }

  handleState(payload) {
    const { t } = this;
    switch (payload?.state) {
      case TrackState.PARSE:
        this.tracker.track(TrackState.PARSE);
        break;
      case TrackState.INSTALL:
        this.set({
          progressType: 'install',
          progress: payload.progress,
          installInfo: `${t('Installing')} ${payload.role}, ${t('please be patient...')}`,
        });
        this.tracker.track(TrackState.INSTALL);
        this.stopSpeedMeter();
        break;
      case TrackState.DOWNLOAD:
        this.currentdownloadedBytes = payload.total_bytes * (payload.progress / 100);
        this.set({ progress: payload.progress, progressType: 'download', installInfo: `${t('Downloading')}...` });
        this.tracker.track(TrackState.DOWNLOAD);
        break;
      default:
        break;
    }
  }

  async handleFinished(payload) {
    // The last state event held back by the throttle is drawn and tracked
    // before the finish; nothing can come after it, since the final view
    // follows at once.
    this.subscription?.onState.flush();
    this.unsubscribe();
    this.stopSpeedMeter();
    this.set({ progress: 100 });
    await Promise.resolve(); // the views have drawn the full bar
    if (payload?.error) {
      // The view shows a friendly wording of known texts; the raw text stays
      // in the installer's log (written there by the back end).
      this.set({ progressType: 'error', msg: payload.message });
      this.tracker.track(TrackState.ERROR);
      return;
    }
    // An error text of an earlier run must not reappear under the success picture.
    this.set({ progressType: 'success', msg: '' });
    this.tracker.track(TrackState.SUCCESS);
    const extra = extraInfoArgs(this.appInfo);
    if (extra) {
      // The installation has succeeded either way: a failed write is only logged.
      try {
        await this.bridge.invoke('write_extra_app_info', extra);
      } catch (e) {
        this.log.log('write_extra_app_info error', e);
        this.call('log', { message: `write_extra_app_info error: ${e}` });
      }
    }
    this.clock.setTimeout(() => this.quit(), QUIT_DELAY_MS);
  }

  quit() {
    this.bridge.invoke('quit_app').then(
      () => this.log.log('quit_app success'),
      (e) => this.log.log('quit_app error:', e),
    );
  }

  // Dialog actions.
  showDialog() { this.set({ dialogVisible: true }); }
  hideDialog() { this.set({ dialogVisible: false }); }

  // A command whose answer nobody waits for.
  call(command, args) {
    this.bridge.invoke(command, args).catch((e) => this.log.log(`${command} error`, e));
  }
}

export function defaultClock() {
  return {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (id) => clearInterval(id),
    now: () => Date.now(),
  };
}
