// Everything the page does with the core between the app's initBridge('true') and the next
// 'false' or 'error': one Api, the streams, and the snapshot of connections, all cancelled
// together by one signal when the session ends.
//
// A session also ends by itself, with a 'halted' event, at the first sign that the core may be
// gone: a stream that ends or fails, or a request that finds nothing to connect to (the app relays
// nothing to a listener that is not the core's). Only the app, which checks who owns the port,
// opens the next session.

import { Api } from './api.js';
import { runStream } from './streams.js';

const CONNECTIONS_INTERVAL_MS = 1000;

export class Session extends EventTarget {
  constructor({ base }) {
    super();
    this.base = base;
    this.abort = new AbortController();
    this.signal = this.abort.signal;
    this.api = new Api({ base, signal: this.signal, onNetworkFailure: () => this.halt() });
    this.logLevel = 'info';
    this.logAbort = null;
    this.connectionsWanted = new Set();
    this.connectionsTimer = 0;
    this.connectionsBusy = false;
    this.streamState = {};
  }

  start() {
    this.stream('/traffic', 'traffic', 5000);
    this.stream('/memory', 'memory', 5000);
    this.restartLogs();
  }

  stop() {
    this.abort.abort();
    clearTimeout(this.connectionsTimer);
  }

  get active() {
    return !this.signal.aborted;
  }

  // Ends the session because the core may be gone; told once.
  halt() {
    if (!this.active)
      return;
    this.stop();
    this.dispatchEvent(new CustomEvent('halted'));
  }

  emit(type, detail) {
    if (this.active)
      this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  stream(target, type, idleMs, signal = this.signal) {
    runStream({
      api: this.api,
      target,
      signal,
      idleMs,
      onLost: () => this.halt(),
      onMessage: (message) => this.emit(type, message),
      onStatus: (status) => {
        this.streamState[type] = status;
        this.emit('stream-status', { type, status });
      },
    });
  }

  // /logs filters at the core; a new level is a new subscription.
  setLogLevel(level) {
    if (level === this.logLevel)
      return;
    this.logLevel = level;
    this.restartLogs();
  }

  restartLogs() {
    if (this.logAbort)
      this.logAbort.abort();
    const logs = new AbortController();
    this.logAbort = logs;
    if (this.signal.aborted)
      logs.abort();
    else
      this.signal.addEventListener('abort', () => logs.abort(), { once: true, signal: logs.signal });
    this.stream(`/logs?level=${encodeURIComponent(this.logLevel)}`, 'log', 0, logs.signal);
  }

  // The core streams connections only over WebSocket, which the app does not relay; the page
  // takes snapshots over plain HTTP instead, once a second, while a view that shows them asks for it.
  wantConnections(who, wanted) {
    if (wanted)
      this.connectionsWanted.add(who);
    else
      this.connectionsWanted.delete(who);
    if (wanted && !this.connectionsTimer && !this.connectionsBusy)
      this.pollConnections();
  }

  async pollConnections() {
    this.connectionsTimer = 0;
    if (!this.active || this.connectionsWanted.size === 0)
      return;
    this.connectionsBusy = true;
    try {
      const snapshot = await this.api.connections();
      this.emit('connections', snapshot);
    } catch {
      this.emit('connections-failed', null);
    } finally {
      this.connectionsBusy = false;
    }
    if (this.active && this.connectionsWanted.size > 0)
      this.connectionsTimer = setTimeout(() => this.pollConnections(), CONNECTIONS_INTERVAL_MS);
  }
}
