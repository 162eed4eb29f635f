// Logs: the core's live log, at the chosen level and above, with pause and clear. The page keeps
// the last thousand lines; the list shows them newest at the bottom and follows new lines while
// the user is at the bottom.

import { $, el } from '../dom.js';
import { clockTime } from '../format.js';
import { LEVEL_LABELS, LogBuffer, passesLevel } from '../logbuffer.js';

export const LOG_CAPACITY = 1000;

export class LogsView {
  constructor(app) {
    this.app = app;
    this.session = null;
    this.visible = false;
    this.paused = false;
    this.buffer = new LogBuffer(LOG_CAPACITY);
    this.pending = []; // lines not yet in the list
    this.frame = 0;
    this.level = $('log-level').value;
    $('log-level').addEventListener('change', () => this.setLevel($('log-level').value));
    $('log-pause').addEventListener('click', () => this.togglePause());
    $('log-clear').addEventListener('click', () => this.clear());
  }

  connect(session) {
    this.session = session;
    session.setLogLevel(this.level);
    session.addEventListener('log', (event) => this.onLine(event.detail));
  }

  disconnect() {
    // The lines stay readable after a disconnect; they explain what happened.
    this.session = null;
  }

  activate() {
    this.visible = true;
    this.rebuild();
  }

  deactivate() {
    this.visible = false;
  }

  onLine(message) {
    if (!passesLevel(message.type, this.level))
      return;
    const line = this.buffer.push(message);
    if (!this.visible || this.paused)
      return;
    this.pending.push(line);
    if (!this.frame)
      this.frame = requestAnimationFrame(() => this.flush());
  }

  flush() {
    this.frame = 0;
    const list = $('log-list');
    const follow = list.scrollTop + list.clientHeight >= list.scrollHeight - 24;
    const fragment = document.createDocumentFragment();
    for (const line of this.pending.splice(0))
      fragment.append(lineItem(line));
    list.append(fragment);
    while (list.childElementCount > LOG_CAPACITY)
      list.firstElementChild.remove();
    this.count();
    if (follow)
      list.scrollTop = list.scrollHeight;
  }

  rebuild() {
    cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.pending = [];
    const list = $('log-list');
    list.replaceChildren(...this.buffer.lines.map(lineItem));
    list.scrollTop = list.scrollHeight;
    this.count();
  }

  count() {
    const shown = this.buffer.lines.length;
    // Kept in view while disconnected only when there is something to read.
    $('panel-logs').dataset.lines = String(shown > 0);
    $('log-count').textContent = this.paused ? `已暂停 · ${shown} 行` : `${shown} 行`;
  }

  setLevel(level) {
    this.level = level;
    // Lines below the new level leave; lines that were filtered out at the core cannot come back.
    this.buffer.keepLevel(level);
    this.session?.setLogLevel(level);
    if (this.visible)
      this.rebuild();
  }

  togglePause() {
    this.paused = !this.paused;
    const button = $('log-pause');
    button.setAttribute('aria-pressed', String(this.paused));
    button.textContent = this.paused ? '继续' : '暂停';
    if (!this.paused && this.visible)
      this.rebuild();
    else
      this.count();
  }

  clear() {
    this.buffer.clear();
    this.rebuild();
  }
}

function lineItem(line) {
  return el('li', { class: `log-line level-${line.type}` },
    el('span', { class: 'log-time', text: clockTime(line.time) }),
    el('span', { class: 'log-level', text: LEVEL_LABELS[line.type] }),
    el('span', { class: 'log-text', text: line.text }));
}
