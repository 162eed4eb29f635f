// The core's plain-HTTP streams (/traffic, /memory, /logs): one JSON document per line, for as
// long as the connection lasts. A stream that ends, fails or goes quiet for too long is opened
// again after a back-off, until its session ends.

import { ControllerError } from './errors.js';

// Splits text arriving in arbitrary pieces into whole lines (without their line feeds).
export class LineSplitter {
  constructor() {
    this.rest = '';
  }

  push(text) {
    const joined = this.rest + text;
    const lines = joined.split('\n');
    this.rest = lines.pop();
    return lines.map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line)).filter((line) => line.trim() !== '');
  }
}

// The wait before reconnect attempt n (0-based): 1 s doubling to at most 15 s, so a core that
// restarts is found again within seconds and a gone one is not hammered.
export function backoffDelay(attempt) {
  const n = Math.max(0, Math.floor(attempt));
  return Math.min(15000, 1000 * 2 ** Math.min(n, 4));
}

// Runs one stream until `signal` aborts. onMessage gets each parsed object; onStatus gets
// 'open' after the first message of a connection and 'retrying' when it waits to reconnect.
// idleMs > 0 closes a connection that delivers nothing for that long (the core writes traffic
// and memory every second; /logs is silent without events, so it has no idle limit).
// onLost, when given, is told instead of a reconnect whenever a connection ends or fails for any
// reason but `signal`, and the stream ends there: the core behind the port may be gone, and only
// the app, which checks who listens there, may start the next session.
export async function runStream({ api, target, signal, onMessage, onStatus = () => {}, idleMs = 0, onLost = null }) {
  let attempt = 0;
  while (!signal.aborted) {
    const connection = new AbortController();
    const stop = () => connection.abort();
    signal.addEventListener('abort', stop, { once: true });
    let idleTimer = null;
    const armIdle = () => {
      if (idleMs <= 0)
        return;
      clearTimeout(idleTimer);
      idleTimer = setTimeout(() => connection.abort(), idleMs);
    };
    try {
      // The core holds its headers until the first line, so the idle limit covers the wait
      // for the answer too.
      armIdle();
      const response = await api.openStream(target, connection.signal);
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      const splitter = new LineSplitter();
      let opened = false;
      for (;;) {
        const { value, done } = await reader.read();
        if (done)
          break;
        armIdle();
        for (const line of splitter.push(value)) {
          let message;
          try {
            message = JSON.parse(line);
          } catch {
            continue; // one damaged line does not end the stream
          }
          if (!opened) {
            opened = true;
            attempt = 0;
            onStatus('open');
          }
          onMessage(message);
        }
      }
    } catch (error) {
      // An unauthorised answer will not change by retrying soon, so it is retried only slowly.
      if (error instanceof ControllerError && error.kind === 'unauthorized')
        attempt = Math.max(attempt, 4);
    } finally {
      clearTimeout(idleTimer);
      signal.removeEventListener('abort', stop);
      connection.abort();
    }
    if (signal.aborted)
      break;
    if (onLost) {
      onLost();
      break;
    }
    onStatus('retrying');
    await sleep(backoffDelay(attempt), signal);
    attempt += 1;
  }
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    if (signal.aborted)
      return resolve();
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    }
    signal.addEventListener('abort', done, { once: true });
  });
}
