// Connections: the core's open connections, refreshed once a second while shown, with a
// filter, closing one and closing all. Rows are kept by id and updated in place.

import { $, el, notify } from '../dom.js';
import { userMessage } from '../errors.js';
import { formatBytes, formatDuration } from '../format.js';
import { connectionRows, matchesFilter } from '../connections-model.js';

const CONFIRM_MS = 4000;

export class ConnectionsView {
  constructor(app) {
    this.app = app;
    this.session = null;
    this.visible = false;
    this.rows = new Map(); // id -> {tr, cells}
    this.lastSnapshot = null;
    this.confirmTimer = 0;
    $('connections-filter').addEventListener('input', () => this.render());
    $('connections-close-all').addEventListener('click', () => this.closeAll());
  }

  connect(session) {
    this.session = session;
    session.addEventListener('connections', (event) => {
      this.lastSnapshot = event.detail;
      if (this.visible)
        this.render();
    });
    session.wantConnections('connections', this.visible);
  }

  disconnect() {
    this.session = null;
    this.lastSnapshot = null;
    this.rows.clear();
    $('connections-body').replaceChildren();
    $('connections-count').textContent = '';
  }

  activate() {
    this.visible = true;
    this.session?.wantConnections('connections', true);
    this.render();
  }

  deactivate() {
    this.visible = false;
    this.session?.wantConnections('connections', false);
    this.resetConfirm();
  }

  render() {
    const all = connectionRows(this.lastSnapshot);
    const filter = $('connections-filter').value;
    const shown = all.filter((row) => matchesFilter(row, filter));
    $('connections-count').textContent = filter ? `${shown.length} / ${all.length} 个连接` : `${all.length} 个连接`;
    $('connections-empty').hidden = shown.length > 0 || !this.lastSnapshot;
    const body = $('connections-body');
    const keep = new Set();
    let previous = null;
    for (const row of shown) {
      keep.add(row.id);
      let record = this.rows.get(row.id);
      if (!record) {
        record = this.makeRow(row);
        this.rows.set(row.id, record);
      }
      this.fill(record, row);
      const next = previous ? previous.nextSibling : body.firstChild;
      if (next !== record.tr)
        body.insertBefore(record.tr, next);
      previous = record.tr;
    }
    for (const [id, record] of this.rows) {
      if (!keep.has(id)) {
        record.tr.remove();
        this.rows.delete(id);
      }
    }
  }

  makeRow(row) {
    const cells = {
      host: el('span', { class: 'conn-host' }),
      meta: el('span', { class: 'conn-meta muted' }),
      rule: el('span', { class: 'conn-rule' }),
      chain: el('span', { class: 'conn-chain muted' }),
      up: el('span', { class: 'conn-up' }),
      down: el('span', { class: 'conn-down' }),
      duration: el('td', { class: 'conn-duration' }),
    };
    const close = el('button', {
      type: 'button',
      class: 'close',
      'aria-label': `断开 ${row.host}`,
      title: '断开',
      onclick: () => this.closeOne(row.id),
    }, '×');
    const tr = el('tr', { dataset: { id: row.id } },
      el('td', {}, cells.host, cells.meta),
      el('td', {}, cells.rule, cells.chain),
      el('td', { class: 'conn-traffic' }, cells.up, cells.down),
      cells.duration,
      el('td', {}, close));
    return { tr, cells };
  }

  fill(record, row) {
    const { cells } = record;
    setText(cells.host, row.host);
    setText(cells.meta, [row.network, row.process].filter(Boolean).join(' · '));
    setText(cells.rule, row.rule);
    setText(cells.chain, row.chain);
    setText(cells.up, `↑ ${formatBytes(row.upload)}`);
    setText(cells.down, `↓ ${formatBytes(row.download)}`);
    setText(cells.duration, formatDuration(row.duration));
  }

  async closeOne(id) {
    const session = this.session;
    if (!session)
      return;
    try {
      await session.api.closeConnection(id);
      const record = this.rows.get(id);
      if (record) {
        record.tr.remove();
        this.rows.delete(id);
      }
    } catch (error) {
      if (session === this.session)
        notify(`无法断开连接：${userMessage(error)}`, 'error');
    }
  }

  // The first press asks, the second within a few seconds closes everything.
  async closeAll() {
    const button = $('connections-close-all');
    const session = this.session;
    if (!session)
      return;
    if (!button.dataset.confirm) {
      button.dataset.confirm = 'true';
      button.textContent = '确定全部断开？';
      this.confirmTimer = setTimeout(() => this.resetConfirm(), CONFIRM_MS);
      return;
    }
    this.resetConfirm();
    try {
      await session.api.closeAllConnections();
      notify('已断开全部连接');
    } catch (error) {
      if (session === this.session)
        notify(`无法断开连接：${userMessage(error)}`, 'error');
    }
  }

  resetConfirm() {
    clearTimeout(this.confirmTimer);
    const button = $('connections-close-all');
    delete button.dataset.confirm;
    button.textContent = '全部断开';
  }
}

function setText(node, text) {
  if (node.textContent !== text)
    node.textContent = text;
}
