// The core's REST controller, as the page uses it. The page never holds the controller's secret:
// it sends each request to the app's own address for the controller (vone://app/controller/...),
// and the app connects to the core, checks who listens on that very connection, and adds the
// secret there. Each request has its own time-out and is also aborted when the session that made
// it ends (the app said the core is gone).
// Names in paths are always encoded with encodeURIComponent: group names are mostly Chinese
// and may hold '/', '?' or '#'.

import { ControllerError, kindOfStatus } from './errors.js';

export const DEFAULT_TIMEOUT_MS = 8000;
export const DELAY_TEST_URL = 'https://www.gstatic.com/generate_204';
export const DELAY_TEST_TIMEOUT_MS = 5000;

// A path with each name encoded: path`/proxies/${name}/delay`.
export function path(strings, ...names) {
  let out = strings[0];
  names.forEach((name, i) => {
    out += encodeURIComponent(String(name)) + strings[i + 1];
  });
  return out;
}

export function withQuery(base, query) {
  const parts = Object.entries(query || {})
    .filter(([, value]) => value !== undefined && value !== null)
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`);
  return parts.length ? `${base}?${parts.join('&')}` : base;
}

// An AbortController that also fires when `parent` does, or after `timeoutMs` (then its
// `timedOut` is true, so the caller can tell a time-out from a cancel).
export function childAbort(parent, timeoutMs) {
  const controller = new AbortController();
  const state = { controller, timedOut: false, dispose: () => {} };
  const onParent = () => controller.abort();
  if (parent) {
    if (parent.aborted)
      controller.abort();
    else
      parent.addEventListener('abort', onParent, { once: true });
  }
  let timer = null;
  if (timeoutMs > 0) {
    timer = setTimeout(() => {
      state.timedOut = true;
      controller.abort();
    }, timeoutMs);
  }
  state.dispose = () => {
    if (timer !== null)
      clearTimeout(timer);
    if (parent)
      parent.removeEventListener('abort', onParent);
  };
  return state;
}

export class Api {
  // base: where controller requests go, as the app hands it ("vone://app/controller"); signal:
  // the session's, which cancels everything still running; onNetworkFailure: told when a request
  // found no core to talk to (nothing of ours answered on the port, or the connection broke).
  constructor({ base, signal, fetchImpl, onNetworkFailure = () => {} }) {
    this.base = base;
    this.signal = signal;
    this.fetch = fetchImpl || ((...args) => fetch(...args));
    this.onNetworkFailure = onNetworkFailure;
  }

  headers(extra) {
    return { ...extra };
  }

  // The JSON answer of one request, or null for 204. Throws ControllerError only.
  async request(method, target, { body, timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    const abort = childAbort(this.signal, timeoutMs);
    const init = { method, headers: this.headers(), signal: abort.controller.signal, cache: 'no-store' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    try {
      let response;
      try {
        response = await this.fetch(this.base + target, init);
      } catch (error) {
        throw this.reported(failure(abort, error));
      }
      let text;
      try {
        text = await response.text();
      } catch (error) {
        throw this.reported(failure(abort, error));
      }
      if (!response.ok)
        throw new ControllerError(kindOfStatus(response.status), response.status, messageOf(text));
      if (response.status === 204 || text.trim() === '')
        return null;
      try {
        return JSON.parse(text);
      } catch {
        throw new ControllerError('badreply', response.status);
      }
    } finally {
      abort.dispose();
    }
  }

  // A streaming GET: the Response, once the core has sent its headers (for /traffic that is
  // with the first line, for /logs with the first event). The caller reads and cancels it.
  async openStream(target, signal) {
    try {
      const response = await this.fetch(this.base + target, { headers: this.headers(), signal, cache: 'no-store' });
      if (!response.ok) {
        const text = await response.text().catch(() => '');
        throw new ControllerError(kindOfStatus(response.status), response.status, messageOf(text));
      }
      if (!response.body)
        throw new ControllerError('badreply', response.status);
      return response;
    } catch (error) {
      if (error instanceof ControllerError)
        throw error;
      throw this.reported(new ControllerError(signal && signal.aborted ? 'aborted' : 'network'));
    }
  }

  reported(error) {
    if (error.kind === 'network')
      this.onNetworkFailure();
    return error;
  }

  version() { return this.request('GET', '/version'); }
  configs() { return this.request('GET', '/configs'); }
  setMode(mode) { return this.request('PATCH', '/configs', { body: { mode } }); }
  proxies() { return this.request('GET', '/proxies', { timeoutMs: 15000 }); }
  proxy(name) { return this.request('GET', path`/proxies/${name}`); }
  select(group, member) { return this.request('PUT', path`/proxies/${group}`, { body: { name: member } }); }

  proxyDelay(name, { url = DELAY_TEST_URL, timeout = DELAY_TEST_TIMEOUT_MS } = {}) {
    return this.request('GET', withQuery(path`/proxies/${name}/delay`, { url, timeout }),
      { timeoutMs: timeout + 5000 });
  }

  groupDelay(name, { url = DELAY_TEST_URL, timeout = DELAY_TEST_TIMEOUT_MS } = {}) {
    // The core tests every member at once and answers when the slowest has finished or timed out.
    return this.request('GET', withQuery(path`/group/${name}/delay`, { url, timeout }),
      { timeoutMs: timeout + 10000 });
  }

  providers() { return this.request('GET', '/providers/proxies', { timeoutMs: 15000 }); }
  // The core downloads synchronously (up to 20 s) before it answers.
  updateProvider(name) { return this.request('PUT', path`/providers/proxies/${name}`, { timeoutMs: 30000 }); }
  rules() { return this.request('GET', '/rules', { timeoutMs: 15000 }); }
  connections() { return this.request('GET', '/connections'); }
  closeConnection(id) { return this.request('DELETE', path`/connections/${id}`); }
  closeAllConnections() { return this.request('DELETE', '/connections'); }
}

function failure(abort, error) {
  if (abort.timedOut)
    return new ControllerError('timeout');
  if (abort.controller.signal.aborted)
    return new ControllerError('aborted');
  void error; // the browser's own text never reaches the user
  return new ControllerError('network');
}

// The core's error body is {"message": "..."}; only its text is kept, for matching known ones.
function messageOf(text) {
  try {
    const body = JSON.parse(text);
    return body && typeof body.message === 'string' ? body.message : '';
  } catch {
    return '';
  }
}
