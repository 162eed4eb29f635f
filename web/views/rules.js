// Rules: the core's rule list in order, with a filter. A profile can hold tens of thousands, so
// only the rules in the list's scrolled window are drawn (VirtualList).

import { $, el, notify } from '../dom.js';
import { userMessage } from '../errors.js';
import { ruleMatches } from '../connections-model.js';
import { VirtualList } from '../virtual-list.js';

// A rule's line before the page has laid one out.
const RULE_HEIGHT = 22;

export class RulesView {
  constructor(app) {
    this.app = app;
    this.session = null;
    this.visible = false;
    this.rules = [];
    this.loaded = false;
    this.filterTimer = 0;
    const list = $('rules-list');
    this.list = new VirtualList({
      body: list,
      scroller: list,
      key: ({ index }) => String(index),
      create: () => {
        const cells = {
          index: el('span', { class: 'rule-index muted' }),
          type: el('span', { class: 'rule-type' }),
          payload: el('span', { class: 'rule-payload' }),
          proxy: el('span', { class: 'rule-proxy' }),
        };
        return { node: el('li', { class: 'rule' }, cells.index, cells.type, cells.payload, cells.proxy), cells };
      },
      update: ({ cells }, { rule, index }) => {
        setText(cells.index, String(index + 1));
        setText(cells.type, String(rule.type ?? ''));
        setText(cells.payload, rule.payload || '（全部）');
        setText(cells.proxy, String(rule.proxy ?? ''));
      },
      spacer: () => {
        const item = el('li', { class: 'spacer', 'aria-hidden': 'true' });
        item.style.padding = '0';
        return item;
      },
      rowHeight: RULE_HEIGHT,
    });
    $('rules-filter').addEventListener('input', () => {
      clearTimeout(this.filterTimer);
      this.filterTimer = setTimeout(() => this.render(), 150);
    });
    $('rules-refresh').addEventListener('click', () => this.load());
  }

  connect(session) {
    this.session = session;
    this.loaded = false;
    if (this.visible)
      this.load();
  }

  disconnect() {
    this.session = null;
    this.rules = [];
    this.loaded = false;
    this.render();
  }

  activate() {
    this.visible = true;
    this.list.attach();
    if (this.session && !this.loaded)
      this.load();
    else
      this.list.draw(); // the list may have been filled while hidden, with nothing laid out
  }

  deactivate() {
    this.visible = false;
    this.list.detach();
  }

  async load() {
    const session = this.session;
    if (!session)
      return;
    try {
      const body = await session.api.rules();
      if (session !== this.session)
        return;
      this.rules = body && Array.isArray(body.rules) ? body.rules : [];
      this.loaded = true;
      this.render();
    } catch (error) {
      if (session === this.session)
        notify(`无法读取规则：${userMessage(error)}`, 'error');
    }
  }

  render() {
    const filter = $('rules-filter').value;
    const numbered = this.rules.map((rule, index) => ({ rule, index }));
    const shown = numbered.filter(({ rule }) => ruleMatches(rule, filter));
    $('rules-count').textContent = this.loaded
      ? (filter ? `${shown.length} / ${this.rules.length} 条规则` : `${this.rules.length} 条规则`)
      : '';
    this.list.setItems(shown);
  }
}

function setText(node, text) {
  if (node.textContent !== text)
    node.textContent = text;
}
