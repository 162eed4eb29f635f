// Rules: the core's rule list in order, with a filter. Long lists are drawn in chunks.

import { $, el, notify, renderInChunks } from '../dom.js';
import { userMessage } from '../errors.js';
import { ruleMatches } from '../connections-model.js';

export class RulesView {
  constructor(app) {
    this.app = app;
    this.session = null;
    this.visible = false;
    this.rules = [];
    this.loaded = false;
    this.cancel = null;
    this.filterTimer = 0;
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
    if (this.session && !this.loaded)
      this.load();
  }

  deactivate() {
    this.visible = false;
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
    this.cancel?.();
    const filter = $('rules-filter').value;
    const numbered = this.rules.map((rule, index) => ({ rule, index }));
    const shown = numbered.filter(({ rule }) => ruleMatches(rule, filter));
    $('rules-count').textContent = this.loaded
      ? (filter ? `${shown.length} / ${this.rules.length} 条规则` : `${this.rules.length} 条规则`)
      : '';
    const list = $('rules-list');
    list.replaceChildren();
    this.cancel = renderInChunks(list, shown, ({ rule, index }) =>
      el('li', { class: 'rule' },
        el('span', { class: 'rule-index muted', text: String(index + 1) }),
        el('span', { class: 'rule-type', text: rule.type }),
        el('span', { class: 'rule-payload', text: rule.payload || '（全部）' }),
        el('span', { class: 'rule-proxy', text: rule.proxy })), 300);
  }
}
