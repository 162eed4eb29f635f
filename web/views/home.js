// Home: the connect switch with its four states, a failed start's reason, the proxy mode, live
// rates with a one-minute graph, the session's totals, the core's version and memory, and the
// warning that a subscription came up empty.

import { ChoiceStore, choicesToApply, profileKey } from '../choices.js';
import { $, notify } from '../dom.js';
import { userMessage } from '../errors.js';
import { formatBytes, formatRate } from '../format.js';
import { emptyProviders, emptyProvidersWarning } from '../profile.js';
import { RateHistory } from '../rates.js';

const STATE_TEXT = {
  disconnected: '未连接',
  connecting: '连接中…',
  connected: '已连接',
  disconnecting: '断开中…',
};
const SWITCH_TEXT = {
  disconnected: '连接',
  connecting: '连接中…',
  connected: '断开',
  disconnecting: '断开中…',
};
const MODES = ['rule', 'global', 'direct'];
const MODE_TEXT = { rule: '规则', global: '全局', direct: '直连' };
// While a subscription holds no proxy, look again this often: the core may still be loading it,
// or the user updates it from the Profile section.
const PROVIDER_RECHECK_MS = 10000;

// The page's own storage, or one that lasts as long as the page where it has none.
function pageStorage() {
  try {
    if (window.localStorage)
      return window.localStorage;
  } catch {
    // Refused for this page's origin.
  }
  const items = new Map();
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
  };
}

export class HomeView {
  constructor(app) {
    this.app = app;
    this.session = null;
    this.visible = false;
    this.history = new RateHistory(60);
    this.providerTimer = 0;
    this.modeBusy = false;
    // Shared with the Proxies section, which records the members the user picks.
    app.choices = app.choices || new ChoiceStore(pageStorage());
    app.profileKey = '';
    $('connect').addEventListener('click', () => this.toggle());
    for (const button of $('mode').querySelectorAll('button'))
      button.addEventListener('click', () => this.setMode(button.dataset.mode));
    $('mode').addEventListener('keydown', (event) => this.modeKeys(event));
    this.canvas = $('traffic-graph');
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => this.draw());
    window.addEventListener('resize', () => this.draw());
    this.showMode(null);
  }

  toggle() {
    if (this.app.state === 'disconnected') {
      this.showError('');
      this.app.setState('connecting');
      this.app.post(['start']);
    } else if (this.app.state === 'connected') {
      this.app.setState('disconnecting');
      this.app.post(['stop']);
    }
  }

  onState(state) {
    const button = $('connect');
    const on = state === 'connected' || state === 'disconnecting';
    button.setAttribute('aria-checked', on ? 'true' : 'false');
    // While the app works on a request the switch waits: no second press.
    const waiting = state === 'connecting' || state === 'disconnecting';
    button.disabled = waiting;
    button.setAttribute('aria-busy', waiting ? 'true' : 'false');
    const restarting = this.app.restarting && state === 'connecting';
    $('connect-label').textContent = restarting ? '重新连接中…' : SWITCH_TEXT[state];
    const status = $('state');
    status.textContent = restarting ? '正在用新配置重新连接…' : STATE_TEXT[state];
    status.dataset.state = state;
  }

  showError(message) {
    const error = $('error');
    error.textContent = message || '';
    error.hidden = !message;
  }

  showNoController() {
    $('core-version').textContent = '无法读取内核状态：缺少控制密钥，请重新启动 VoneloVPN';
  }

  connect(session) {
    this.session = session;
    this.history.clear();
    this.totals = null;
    session.addEventListener('traffic', (event) => this.onTraffic(event.detail));
    session.addEventListener('memory', (event) => this.onMemory(event.detail));
    session.addEventListener('connections', (event) => this.onTotals(event.detail));
    session.addEventListener('mode', (event) => {
      this.showMode(event.detail);
      this.showRoute(session);
    });
    session.addEventListener('selected', (event) => {
      if (event.detail && event.detail.group === 'GLOBAL')
        this.showRoute(session);
    });
    session.addEventListener('providers', (event) => this.onProviders(event.detail));
    session.wantConnections('home', this.visible);
    this.loadVersion(session);
    this.applyChoices(session);
    this.checkProviders(session);
    this.showRates(null);
  }

  disconnect() {
    this.session = null;
    clearTimeout(this.providerTimer);
    $('core-version').textContent = '';
    $('core-memory').textContent = '';
    this.app.profileKey = '';
    // Without a core the mode can still be chosen: the next start applies it.
    this.showMode(this.app.choices.pendingMode);
    $('mode-route').hidden = true;
    this.showRates(null);
    $('total-up').textContent = '—';
    $('total-down').textContent = '—';
    $('provider-warning').hidden = true;
    this.history.clear();
    this.draw();
  }

  activate() {
    this.visible = true;
    this.session?.wantConnections('home', true);
    this.draw();
  }

  deactivate() {
    this.visible = false;
    this.session?.wantConnections('home', false);
  }

  async loadVersion(session) {
    try {
      const body = await session.api.version();
      if (session !== this.session)
        return;
      const version = body && typeof body.version === 'string' ? body.version : '';
      $('core-version').textContent = version ? `内核版本 ${version}` : '';
    } catch {
      // The version is decoration; the streams show whether the core answers.
    }
  }

  // The mode and members the user chose for this profile (or a mode chosen while disconnected), asked
  // of a core that has just come up, which runs what its profile says.
  async applyChoices(session) {
    let configs;
    let body;
    try {
      [configs, body] = await Promise.all([session.api.configs(), session.api.proxies()]);
    } catch (error) {
      if (session === this.session)
        notify(`无法读取代理模式：${userMessage(error)}`, 'error');
      return;
    }
    if (session !== this.session)
      return;
    const choices = this.app.choices;
    const proxies = (body && body.proxies) || {};
    const key = profileKey(proxies);
    this.app.profileKey = key;
    const pending = choices.pendingMode;
    choices.pendingMode = null;
    let mode = String(configs && configs.mode).toLowerCase();
    const plan = choicesToApply(choices.record(key), proxies, mode, pending);
    try {
      if (plan.mode) {
        await session.api.setMode(plan.mode);
        mode = plan.mode;
      }
      for (const [group, member] of plan.selections)
        await session.api.select(group, member);
    } catch (error) {
      if (session === this.session)
        notify(`无法恢复上次的选择：${userMessage(error)}`, 'error');
    }
    if (session !== this.session)
      return;
    if (pending && mode === pending)
      choices.rememberMode(key, mode);
    if (MODES.includes(mode))
      session.emit('mode', mode);
    if (plan.selections.length > 0)
      session.emit('selected', null);
  }

  // In global mode every connection goes where GLOBAL points, DIRECT unless the user chose: say where.
  async showRoute(session) {
    const route = $('mode-route');
    if (this.mode !== 'global') {
      route.hidden = true;
      return;
    }
    let global;
    try {
      global = await session.api.proxy('GLOBAL');
    } catch {
      return;
    }
    if (session !== this.session || this.mode !== 'global')
      return;
    const now = global && typeof global.now === 'string' ? global.now : '';
    if (!now) {
      route.hidden = true;
      return;
    }
    route.textContent = now === 'DIRECT'
      ? '全局模式：所有流量经由 GLOBAL 的选择 DIRECT，即直连、不经过代理；可在「代理」中为 GLOBAL 选择节点'
      : `全局模式：所有流量经由 GLOBAL 的选择「${now}」`;
    route.hidden = false;
  }

  showMode(mode) {
    this.mode = mode;
    for (const button of $('mode').querySelectorAll('button')) {
      const checked = button.dataset.mode === mode;
      button.setAttribute('aria-checked', checked ? 'true' : 'false');
      // While connected, until the core has said its mode; without a core any time.
      button.disabled = Boolean(this.session && !mode) || this.modeBusy;
      button.tabIndex = checked || (!mode && button.dataset.mode === 'rule') ? 0 : -1;
    }
  }

  async setMode(mode) {
    const session = this.session;
    if (!MODES.includes(mode) || mode === this.mode || this.modeBusy)
      return;
    if (!session) {
      this.app.choices.pendingMode = mode;
      this.showMode(mode);
      notify(`连接后将使用${MODE_TEXT[mode]}模式`);
      return;
    }
    this.modeBusy = true;
    this.showMode(this.mode);
    try {
      await session.api.setMode(mode);
      // What the core now runs, not what was asked for.
      const configs = await session.api.configs();
      const now = String(configs && configs.mode).toLowerCase();
      if (session === this.session) {
        this.modeBusy = false;
        this.app.choices.rememberMode(this.app.profileKey, MODES.includes(now) ? now : mode);
        session.emit('mode', MODES.includes(now) ? now : mode);
        notify(`已切换到${MODE_TEXT[now] || MODE_TEXT[mode]}模式`);
      }
    } catch (error) {
      if (session === this.session)
        notify(`切换模式失败：${userMessage(error)}`, 'error');
    } finally {
      this.modeBusy = false;
      if (session === this.session)
        this.showMode(this.mode);
    }
  }

  modeKeys(event) {
    const at = MODES.indexOf(this.mode);
    if (at < 0 || !['ArrowRight', 'ArrowLeft', 'ArrowDown', 'ArrowUp'].includes(event.key))
      return;
    event.preventDefault();
    const step = event.key === 'ArrowRight' || event.key === 'ArrowDown' ? 1 : MODES.length - 1;
    const next = MODES[(at + step) % MODES.length];
    $('mode').querySelector(`[data-mode="${next}"]`).focus();
    this.setMode(next);
  }

  onTraffic(sample) {
    this.history.push(sample.up, sample.down);
    this.showRates(sample);
    if (this.visible)
      this.draw();
  }

  showRates(sample) {
    $('rate-up').textContent = sample ? formatRate(sample.up) : '—';
    $('rate-down').textContent = sample ? formatRate(sample.down) : '—';
  }

  onMemory(sample) {
    // The core's first sample is always 0, before it has measured anything.
    if (sample && sample.inuse > 0)
      $('core-memory').textContent = `内存 ${formatBytes(sample.inuse)}`;
  }

  // The core counts since it started, and the app starts it at each connect: these are the
  // session's totals.
  onTotals(snapshot) {
    if (!snapshot)
      return;
    $('total-up').textContent = formatBytes(snapshot.uploadTotal);
    $('total-down').textContent = formatBytes(snapshot.downloadTotal);
  }

  async checkProviders(session) {
    clearTimeout(this.providerTimer);
    try {
      const body = await session.api.providers();
      if (session === this.session)
        session.emit('providers', body);
    } catch {
      // Checked again below; a core that does not answer shows in the streams.
      if (session === this.session)
        this.providerTimer = setTimeout(() => this.checkProviders(session), PROVIDER_RECHECK_MS);
    }
  }

  onProviders(body) {
    const empty = emptyProviders(body);
    const warning = $('provider-warning');
    clearTimeout(this.providerTimer);
    if (empty.length === 0) {
      warning.hidden = true;
      return;
    }
    warning.textContent = emptyProvidersWarning(empty);
    warning.hidden = false;
    const session = this.session;
    this.providerTimer = setTimeout(() => this.checkProviders(session), PROVIDER_RECHECK_MS);
  }

  draw() {
    const canvas = this.canvas;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (width === 0 || height === 0)
      return;
    const ratio = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const context = canvas.getContext('2d');
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    const style = getComputedStyle(canvas);
    const color = (name) => style.getPropertyValue(name).trim() || '#888';
    const top = 16;
    const plot = height - top - 2;
    const max = this.history.scaleMax();

    context.strokeStyle = color('--grid');
    context.lineWidth = 1;
    context.beginPath();
    for (const fraction of [0, 0.5, 1]) {
      const y = Math.round(top + plot * fraction) + 0.5;
      context.moveTo(0, y);
      context.lineTo(width, y);
    }
    context.stroke();
    context.fillStyle = color('--muted');
    context.font = '11px system-ui, sans-serif';
    context.fillText(formatRate(max), 4, 11);

    const step = width / (this.history.seconds - 1);
    const line = (samples, stroke, fill) => {
      if (samples.length === 0)
        return;
      const offset = this.history.seconds - samples.length;
      context.beginPath();
      samples.forEach((value, i) => {
        const x = (offset + i) * step;
        const y = top + plot - (value / max) * plot;
        if (i === 0)
          context.moveTo(x, y);
        else
          context.lineTo(x, y);
      });
      context.strokeStyle = stroke;
      context.lineWidth = 2;
      context.stroke();
      if (fill) {
        context.lineTo(width, top + plot);
        context.lineTo(offset * step, top + plot);
        context.closePath();
        context.fillStyle = fill;
        context.fill();
      }
    };
    line(this.history.down, color('--graph-down'), color('--graph-down-fill'));
    line(this.history.up, color('--graph-up'), null);
  }
}
