// App: the page's controller. Owns the view state, drives one installation
// through the bridge, follows its events, reports states to the tracking
// window and quits after a success. Single-threaded like the page; every
// callback runs on the page's event loop. Views subscribe through onChange.

import { extraInfoArgs, installArgs, profileValue } from './profile.js';
import { fill, mergeSlideTexts } from './i18n.js';
import { createSpeedMeter, formatProgressSize, formatRate, formatTimeLeft } from './speed.js';
import { throttle } from './throttle.js';
import { createTracker, TrackState } from './tracker.js';

const STATE_THROTTLE_MS = 150;
const SPEED_INTERVAL_MS = 1000;
const QUIT_DELAY_MS = 300;
// A retry shows its waiting view at least this long before a failure comes
// back, so that a retry failing at once still shows that it tried.
export const RETRY_SHOWN_MS = 600;
// The feed may take a minute to give up; after this long the waiting view
// says that the installer is still trying.
export const STILL_TRYING_MS = 10_000;

// The role of the application itself in state events.
const APP_ROLE = 'installer';
// The bar's share of the download; unpacking fills the rest.
export const DOWNLOAD_SHARE = 80;

const TRACKED_ON_ARRIVAL = {
  [TrackState.PARSE]: TrackState.PARSE,
  [TrackState.DOWNLOAD]: TrackState.DOWNLOAD,
  [TrackState.INSTALL]: TrackState.INSTALL,
};

const clamp = (value) => Math.min(100, Math.max(0, value));

export class App {
  // bridge: see bridge.js. tables: translation tables (slide texts are merged
  // into them at load). t: the translator over `tables`. language: the BCP 47
  // tag numbers are written in. clock: setTimeout, clearTimeout, setInterval,
  // clearInterval and now() (tests pass a fake).
  //
  // State: `progress` is the one bar of the whole run (0 to 100), never moved
  // back within a run; `busy` shows a running stripe (no percentage known);
  // `downloadSpeed`, `downloadSize` and `timeLeft` are the download's figures;
  // `stillTrying` is set when the installation information is long in coming;
  // `failedRuns` counts the failed runs in a row (the error view says when a
  // retry failed again).
  constructor({ bridge, appInfo, appResource, tables, t, language = 'en', clock = defaultClock(), log = console }) {
    Object.assign(this, { bridge, appInfo, appResource, tables, t, language, clock, log });
    this.state = {
      progressType: 'getInfo',
      progress: 0,
      busy: true,
      installInfo: '',
      downloadSpeed: '',
      downloadSize: '',
      timeLeft: '',
      msg: '',
      dialogVisible: false,
      stillTrying: false,
      failedRuns: 0,
    };
    this.runs = 0;
    this.runStartedAt = 0;
    this.stillTimer = null;
    this.errorTimer = null;
    this.quitTimer = null;
    this.quitting = false;
    this.successDone = null;
    this.meter = createSpeedMeter();
    this.onChange = () => {};
    this.traceOverride = '';
    this.timer = null;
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
      // Return on the error view retries, wherever the focus is (the dialog,
      // when open, has the keys to itself).
      if (e.key === 'Enter' && !e.repeat && !e.defaultPrevented && this.state.progressType === 'error' && !this.state.dialogVisible) {
        e.preventDefault();
        this.start();
      }
    });
    mergeSlideTexts(this.tables, this.appResource.locale);
    return this.start();
  }

  // The start sequence; also the "Retry" action.
  async start() {
    this.meter.reset();
    this.runs += 1;
    this.runStartedAt = this.clock.now();
    this.clearTimer('errorTimer');
    this.clearTimer('stillTimer');
    this.stillTimer = this.clock.setTimeout(() => {
      this.stillTimer = null;
      if (this.state.progressType === 'getInfo') this.set({ stillTrying: true });
    }, STILL_TRYING_MS);
    this.set({ progressType: 'getInfo', progress: 0, busy: true, downloadSpeed: '', downloadSize: '', timeLeft: '', stillTrying: false });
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
      this.fail('');
      return;
    }
    this.startInstall();
  }

  startInstall() {
    this.log.log('install ', profileValue(this.appInfo, 'name'));
    this.bridge.invoke('install', installArgs(this.appInfo)).catch((e) => {
      this.log.log('install error', e);
      this.stopSpeedMeter();
      this.fail('');
    });
    this.stopSpeedMeter();
    this.timer = this.clock.setInterval(() => this.showFigures(), SPEED_INTERVAL_MS);
  }

  // The speed once bytes of this run have been counted, the time left once
  // the rate is steady.
  showFigures() {
    const figures = this.meter.figures(this.clock.now());
    if (!figures) return;
    this.set({
      downloadSpeed: formatRate(figures.rate, this.language),
      timeLeft: figures.remaining === null ? '' : formatTimeLeft(figures.remaining, this.t('%{time} left'), this.language),
    });
  }

  // The bar only moves forward within a run.
  forward(progress) {
    return Math.max(this.state.progress, clamp(progress));
  }

  clearTimer(name) {
    if (this[name] !== null) this.clock.clearTimeout(this[name]);
    this[name] = null;
  }

  // Shows the error view with `msg` (and tracks the failure when `track`):
  // at once on the first run, after a retry no sooner than RETRY_SHOWN_MS
  // after the retry began.
  fail(msg, track = false) {
    this.clearTimer('stillTimer');
    const show = () => {
      this.errorTimer = null;
      if (this.quitting) return; // the window is closing: no failure to show or report
      this.set({ progressType: 'error', msg, busy: false, stillTrying: false, failedRuns: this.state.failedRuns + 1 });
      if (track) this.tracker.track(TrackState.ERROR);
    };
    const wait = this.runs > 1 ? this.runStartedAt + RETRY_SHOWN_MS - this.clock.now() : 0;
    this.clearTimer('errorTimer');
    if (wait > 0) this.errorTimer = this.clock.setTimeout(show, wait);
    else show();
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
    // Every state is tracked as it arrives: the throttle may draw only the
    // last of a quick succession, but each state's page is requested.
    listen('install_state_changed', (payload) => {
      if (this.quitting) return; // the user chose to leave: nothing more is reported
      const tracked = TRACKED_ON_ARRIVAL[payload?.state];
      if (tracked) this.tracker.track(tracked);
      sub.onState(payload);
    });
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
      case TrackState.INSTALL: {
        // Plain words: the product's name for the application, "components"
        // for the others (their roles are internal names).
        // Whole sentences: each language orders its words and punctuation.
        const known = Number.isFinite(payload.progress);
        const info = payload.role === APP_ROLE
          ? fill(t('Installing %{app}, please be patient...'), { app: profileValue(this.appInfo, 'name') ?? '' })
          : t('Installing components, please be patient...');
        this.set({
          progressType: 'install',
          progress: this.forward(known ? DOWNLOAD_SHARE + ((100 - DOWNLOAD_SHARE) * clamp(payload.progress)) / 100 : 100),
          busy: !known,
          installInfo: info,
          stillTrying: false,
        });
        this.tracker.track(TrackState.INSTALL);
        this.stopSpeedMeter();
        break;
      }
      case TrackState.DOWNLOAD: {
        const progress = clamp(Number(payload.progress) || 0);
        const total = Number(payload.total_bytes) || 0;
        this.meter.sample((total * progress) / 100, total, this.clock.now());
        this.set({
          progress: this.forward((DOWNLOAD_SHARE * progress) / 100),
          busy: false,
          progressType: 'download',
          installInfo: t('Downloading...'),
          stillTrying: false,
          downloadSize: total > 0 ? formatProgressSize((total * progress) / 100, total, t('%{done} of %{total}'), this.language) : '',
        });
        this.tracker.track(TrackState.DOWNLOAD);
        // The first figures show as soon as the rate has settled, not at the
        // next tick; from then on they change once a second.
        if (!this.state.downloadSpeed && this.timer !== null) this.showFigures();
        break;
      }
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
    this.clearTimer('stillTimer');
    const error = Boolean(payload?.error);
    // The end of a run the user left (Exit stops the installation) is no
    // failure: no error view, no error page for the tracking site. A success
    // that came first is still one.
    if (this.quitting) {
      if (!error) this.tracker.track(TrackState.SUCCESS);
      return;
    }
    // A retry failing at once keeps its running stripe until the error shows.
    const held = error && this.runs > 1 && this.clock.now() < this.runStartedAt + RETRY_SHOWN_MS;
    if (!held) {
      this.set({ progress: 100, busy: false });
      await Promise.resolve(); // the views have drawn the full bar
    }
    if (error) {
      // The view shows a friendly wording of known texts; the raw text stays
      // in the installer's log (written there by the back end).
      this.fail(payload.message, true);
      return;
    }
    // An error text of an earlier run must not reappear under the success picture.
    this.set({ progressType: 'success', msg: '', failedRuns: 0 });
    this.tracker.track(TrackState.SUCCESS);
    this.successDone = this.writeExtraInfo();
    await this.successDone;
    // The application opening is the user's sign; the view stays a moment
    // unless its OK is pressed first.
    this.quitTimer = this.clock.setTimeout(() => this.quit(), QUIT_DELAY_MS);
  }

  async writeExtraInfo() {
    const extra = extraInfoArgs(this.appInfo);
    if (!extra) return;
    // The installation has succeeded either way: a failed write is only logged.
    try {
      await this.bridge.invoke('write_extra_app_info', extra);
    } catch (e) {
      this.log.log('write_extra_app_info error', e);
      this.call('log', { message: `write_extra_app_info error: ${e}` });
    }
  }

  // OK on the success view: quits at once (once the extra information is written).
  async confirmSuccess() {
    if (this.state.progressType !== 'success' || !this.successDone) return;
    await this.successDone;
    this.clearTimer('quitTimer');
    this.quit();
  }

  // Quits once: a second request while quit_app is under way does nothing.
  quit() {
    if (this.quitting) return;
    this.quitting = true;
    this.clearTimer('quitTimer');
    this.bridge.invoke('quit_app').then(
      () => this.log.log('quit_app success'),
      (e) => {
        this.quitting = false;
        this.log.log('quit_app error:', e);
      },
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
