// The page's side of the bridge and its frame: the app tells the connection state by calling
// initBridge(state, message) after setting window.VONE_API_HOST (the address controller requests
// go to: the app's own, which relays them with the secret the page never holds); the page asks for
// start, stop, restart and stores the profile through the "VoneJS" message handler. The core's
// controller is talked to only between initBridge('true') (the app has just checked that root owns
// the port) and the next 'false' or 'error', and never again after a session halted (the core may
// be gone) until the app says 'true' anew: the page asks it with "status", at growing intervals
// while no answer comes.

import { $ } from './dom.js';
import { Session } from './session.js';
import { backoffDelay } from './streams.js';
import { HomeView } from './views/home.js';
import { ProxiesView } from './views/proxies.js';
import { ProfileView } from './views/profile.js';
import { ConnectionsView } from './views/connections.js';
import { LogsView } from './views/logs.js';
import { RulesView } from './views/rules.js';
import { SettingsView } from './views/settings.js';

// If a restart the page asked for never brings 'true' or 'error', the switch comes back after
// this long rather than staying disabled.
const RESTART_GUARD_MS = 90000;
// How long the page waits for the app to say a profile was stored: a write takes milliseconds.
const SAVE_ANSWER_MS = 10000;


function post(message) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers && handlers.VoneJS)
    handlers.VoneJS.postMessage(message);
}

const app = {
  state: 'disconnected',
  restarting: false,
  session: null,
  post,
  views: [],
  setState,
  // Store a checked profile and wait for the app to say it did; a running core keeps its old one until
  // it starts again, so it is restarted only once the new one is stored. Resolves to 'restarting',
  // 'saved', or {failed: why} in the user's words.
  async saveProfile(text) {
    const failure = await new Promise((resolve) => {
      const guard = setTimeout(() => resolve('应用没有回应，无法确认配置已保存'), SAVE_ANSWER_MS);
      window.voneOnProfileSaved((answer) => {
        clearTimeout(guard);
        window.voneOnProfileSaved(null);
        resolve(answer);
      });
      post(['data', text]);
    });
    if (failure !== null)
      return { failed: failure };
    if (this.state === 'connected') {
      this.restart();
      return 'restarting';
    }
    return 'saved';
  },
  restart() {
    this.restarting = true;
    clearTimeout(restartGuard);
    restartGuard = setTimeout(() => {
      if (app.restarting) {
        app.restarting = false;
        if (app.state === 'connecting')
          setState('disconnected');
      }
    }, RESTART_GUARD_MS);
    post(['restart']);
    setState('connecting');
  },
};
let restartGuard = 0;
// The app's confirmation after a halted session: asked again after each back-off.
let confirmTimer = 0;
let confirmAttempt = 0;

function setState(next) {
  app.state = next;
  document.body.dataset.connection = next;
  for (const view of app.views)
    view.onState?.(next);
}

function openSession() {
  const base = window.VONE_API_HOST;
  if (app.session && app.session.active && app.session.base === base)
    return;
  closeSession();
  if (typeof base !== 'string' || !base) {
    app.views[0].showNoController();
    return;
  }
  const session = new Session({ base });
  app.session = session;
  session.addEventListener('halted', () => {
    if (app.session !== session)
      return;
    closeSession();
    askForConfirmation();
  });
  session.addEventListener('stream-status', (event) => {
    if (event.detail.status === 'open')
      confirmAttempt = 0;
  });
  for (const view of app.views)
    view.connect?.(session);
  session.start();
}

function askForConfirmation() {
  clearTimeout(confirmTimer);
  confirmTimer = setTimeout(() => {
    confirmTimer = 0;
    if (app.state !== 'connected' || app.session)
      return;
    post(['status']);
    askForConfirmation();
  }, backoffDelay(confirmAttempt));
  confirmAttempt += 1;
}

function stopAsking() {
  clearTimeout(confirmTimer);
  confirmTimer = 0;
  confirmAttempt = 0;
}

function closeSession() {
  if (!app.session)
    return;
  app.session.stop();
  app.session = null;
  for (const view of app.views)
    view.disconnect?.();
}

// Called by the app: 'true' connected, 'false' disconnected, 'error' with the reason a start
// failed (after a 'false').
// (bridge.js defines window.initBridge before this module runs and hands the calls on.)
function receiveBridge(bridgeState, message) {
  const home = app.views[0];
  if (bridgeState === 'true') {
    app.restarting = false;
    clearTimeout(confirmTimer);
    confirmTimer = 0;
    home.showError('');
    setState('connected');
    openSession();
  } else if (bridgeState === 'false') {
    stopAsking();
    closeSession();
    // The stop half of a restart: the start follows.
    setState(app.restarting ? 'connecting' : 'disconnected');
  } else if (bridgeState === 'error') {
    app.restarting = false;
    stopAsking();
    closeSession();
    setState('disconnected');
    home.showError(message || '连接失败');
  }
}

const TABS = ['home', 'proxies', 'profile', 'connections', 'logs', 'rules', 'settings'];
let current = 'home';

function selectTab(name, focus = false) {
  if (!TABS.includes(name) || name === current && !focus)
    return;
  const previous = current;
  current = name;
  for (const [index, tab] of TABS.entries()) {
    const button = $(`tab-${tab}`);
    const selected = tab === name;
    button.setAttribute('aria-selected', selected ? 'true' : 'false');
    button.tabIndex = selected ? 0 : -1;
    $(`panel-${tab}`).hidden = !selected;
    if (selected && focus)
      button.focus();
    if (tab === previous && tab !== name)
      app.views[index].deactivate?.();
  }
  if (previous !== name)
    app.views[TABS.indexOf(name)].activate?.();
}

function initTabs() {
  for (const tab of TABS)
    $(`tab-${tab}`).addEventListener('click', () => selectTab(tab));
  // Arrow keys move between tabs, as in any tab list.
  document.querySelector('[role="tablist"]').addEventListener('keydown', (event) => {
    const at = TABS.indexOf(current);
    let next = null;
    if (event.key === 'ArrowRight')
      next = TABS[(at + 1) % TABS.length];
    else if (event.key === 'ArrowLeft')
      next = TABS[(at + TABS.length - 1) % TABS.length];
    else if (event.key === 'Home')
      next = TABS[0];
    else if (event.key === 'End')
      next = TABS[TABS.length - 1];
    if (next) {
      event.preventDefault();
      selectTab(next, true);
    }
  });
}

function init() {
  app.views = [
    new HomeView(app),
    new ProxiesView(app),
    new ProfileView(app),
    new ConnectionsView(app),
    new LogsView(app),
    new RulesView(app),
    new SettingsView(app),
  ];
  initTabs();
  setState(app.state);
  app.views[0].activate();
  document.body.dataset.ready = 'true';
  // From here the app's calls reach the page directly, those made while it loaded first.
  window.voneBridgeReady(receiveBridge);
}

init();
