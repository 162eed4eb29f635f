// Connections: the core's open connections, refreshed once a second while shown, with a
// filter, closing one and closing all. Thousands can be open at once, so only the rows on screen
// are drawn (VirtualList); they are kept by id and only their changed cells are written.

import { $, el, notify } from '../dom.js';
import { userMessage } from '../errors.js';
import { formatBytes, formatDuration } from '../format.js';
import { connectionRows, matchesFilter } from '../connections-model.js';
import { VirtualList } from '../virtual-list.js';

const CONFIRM_MS = 4000;
// A row's height before the page has laid one out (two lines of text and the cell padding).
const ROW_HEIGHT = 49;

export class ConnectionsView {
  constructor(app) {
    this.app = app;
    this.session = null;
    this.visible = false;
    this.lastSnapshot = null;
    this.confirmTimer = 0;
    const body = $('connections-body');
    // The page scrolls as a whole (<main>); the table scrolls with it.
    this.list = new VirtualList({
      body,
      scroller: body.closest('main') || document.scrollingElement,
      key: (row) => row.id,
      create: () => this.makeRow(),
      update: (record, row) => this.fill(record, row),
      spacer: () => {
        const cell = el('td', { colspan: 5 });
        cell.style.padding = '0';
        cell.style.border = 'none';
        const row = el('tr', {}, cell);
        return { node: el('tbody', { class: 'spacer', 'aria-hidden': 'true' }, row), sized: row };
      },
      spacersOutside: true,
      rowHeight: ROW_HEIGHT,
    });
    $('connections-filter').addEventListener('input', () => {
      if (this.visible)
        this.render();
    });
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
    this.list.clear();
    $('connections-count').textContent = '';
  }

  activate() {
    this.visible = true;
    this.list.attach();
    this.session?.wantConnections('connections', true);
    this.render();
  }

  deactivate() {
    this.visible = false;
    this.list.detach();
    this.session?.wantConnections('connections', false);
    this.resetConfirm();
  }

  render() {
    const all = connectionRows(this.lastSnapshot);
    const filter = $('connections-filter').value;
    const shown = all.filter((row) => matchesFilter(row, filter));
    setText($('connections-count'), filter ? `${shown.length} / ${all.length} 个连接` : `${all.length} 个连接`);
    $('connections-empty').hidden = shown.length > 0 || !this.lastSnapshot;
    this.list.setItems(shown);
  }

  // A row's elements, reused for whichever connection scrolls into it.
  makeRow() {
    const cells = {
      host: el('span', { class: 'conn-host' }),
      meta: el('span', { class: 'conn-meta muted' }),
      rule: el('span', { class: 'conn-rule' }),
      chain: el('span', { class: 'conn-chain muted' }),
      up: el('span', { class: 'conn-up' }),
      down: el('span', { class: 'conn-down' }),
      duration: el('td', { class: 'conn-duration' }),
    };
    const record = { tr: null, node: null, cells, id: '' };
    cells.close = el('button', {
      type: 'button',
      class: 'close',
      title: '断开',
      onclick: () => this.closeOne(record.id),
    }, '×');
    record.tr = record.node = el('tr', {},
      el('td', {}, cells.host, cells.meta),
      el('td', {}, cells.rule, cells.chain),
      el('td', { class: 'conn-traffic' }, cells.up, cells.down),
      cells.duration,
      el('td', {}, cells.close));
    return record;
  }

  fill(record, row) {
    const { cells } = record;
    if (record.id !== row.id) {
      record.id = row.id;
      record.tr.dataset.id = row.id;
    }
    setText(cells.host, row.host);
    setText(cells.meta, [row.network, row.process].filter(Boolean).join(' · '));
    setText(cells.rule, row.rule);
    setText(cells.chain, row.chain);
    setText(cells.up, `↑ ${formatBytes(row.upload)}`);
    setText(cells.down, `↓ ${formatBytes(row.download)}`);
    setText(cells.duration, formatDuration(row.duration));
    const label = `断开 ${row.host}`;
    if (cells.close.getAttribute('aria-label') !== label)
      cells.close.setAttribute('aria-label', label);
  }

  async closeOne(id) {
    const session = this.session;
    if (!session)
      return;
    try {
      await session.api.closeConnection(id);
      // Gone from the table at once; the rows below move up into the window.
      const snapshot = this.lastSnapshot;
      if (session === this.session && snapshot && Array.isArray(snapshot.connections)) {
        this.lastSnapshot = { ...snapshot, connections: snapshot.connections.filter((c) => String(c.id ?? '') !== id) };
        if (this.visible)
          this.render();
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
