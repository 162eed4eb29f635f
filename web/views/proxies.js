// Proxies: every group with its type and current choice, choosing a member, and latency tests
// of a group or of one proxy. Members are drawn only for groups the user opens, and only the
// rows of tiles on screen (VirtualList over the group's grid), kept by proxy name: a group of
// thousands opens and scrolls like a small one. A choice rewrites only the old and the new tile,
// a test result only the tiles of its proxy; tiles drawn later read the same state.

import { profileKey } from '../choices.js';
import { $, el, notify } from '../dom.js';
import { ControllerError, userMessage } from '../errors.js';
import { describeDelay } from '../format.js';
import { buildGroups, groupTestResults, lastDelay, typeLabel } from '../proxies-model.js';
import { VirtualList } from '../virtual-list.js';

// A row of tiles before the page has laid one out (a tile's two lines and the grid's gap), and
// the tiles per row the grid's columns give.
const TILE_ROW_HEIGHT = 52;
const TILES_PER_ROW = 2;

const MODE_NOTE = {
  global: '全局模式：所有流量都走 GLOBAL 选中的节点。',
  direct: '直连模式：流量不经过代理，这里的选择暂不生效。',
  rule: '',
};

export class ProxiesView {
  constructor(app) {
    this.app = app;
    this.session = null;
    this.visible = false;
    this.mode = '';
    this.proxies = {};
    this.groups = [];
    this.cards = new Map(); // group name -> card record
    this.results = new Map(); // proxy name -> latest result shown (live tests win over history)
    this.expanded = new Set();
    this.firstLoad = true;
    this.loading = null;
    $('proxies-refresh').addEventListener('click', () => this.load());
  }

  connect(session) {
    this.session = session;
    this.results.clear();
    this.firstLoad = true;
    session.addEventListener('mode', (event) => {
      this.mode = event.detail;
      $('proxies-note').textContent = MODE_NOTE[this.mode] || '';
      // In global mode GLOBAL's choice carries every connection: it is shown open.
      if (this.mode === 'global')
        this.expanded.add('GLOBAL');
      if (this.visible)
        this.load();
    });
    // Members chosen again when the core came up.
    session.addEventListener('selected', (event) => {
      if (!event.detail && this.visible)
        this.load();
    });
    if (this.visible)
      this.load();
  }

  disconnect() {
    this.session = null;
    this.clear();
  }

  activate() {
    this.visible = true;
    for (const card of this.cards.values()) {
      card.list?.attach();
      card.list?.draw(); // nothing was laid out while the tab was hidden
    }
    if (this.session)
      this.load();
  }

  deactivate() {
    this.visible = false;
    for (const card of this.cards.values())
      card.list?.detach();
  }

  clear() {
    for (const card of this.cards.values())
      card.list?.detach();
    this.cards.clear();
    $('groups').replaceChildren();
  }

  async load() {
    const session = this.session;
    if (!session || this.loading)
      return;
    this.loading = session;
    $('groups').setAttribute('aria-busy', 'true');
    try {
      const body = await session.api.proxies();
      if (session !== this.session)
        return;
      this.proxies = (body && body.proxies) || {};
      this.groups = buildGroups(this.proxies, this.mode);
      if (this.firstLoad && this.groups.length > 0) {
        this.firstLoad = false;
        if (this.expanded.size === 0)
          this.expanded.add(this.groups[0].name);
      }
      this.render();
    } catch (error) {
      if (session === this.session)
        notify(`无法读取节点列表：${userMessage(error)}`, 'error');
    } finally {
      this.loading = null;
      $('groups').setAttribute('aria-busy', 'false');
    }
  }

  render() {
    this.clear();
    const box = $('groups');
    if (this.groups.length === 0) {
      box.append(el('p', { class: 'muted empty', text: '配置里没有策略组' }));
      return;
    }
    box.append(...this.groups.map((group) => this.groupCard(group)));
    // Opened once in the page, where the grid has the scroller above it and a width.
    for (const card of this.cards.values())
      if (this.expanded.has(card.group.name))
        this.expand(card);
  }

  groupCard(group) {
    const id = `group-${this.cards.size}`;
    const members = el('div', {
      id: `${id}-members`,
      class: 'members',
      role: group.selectable ? 'radiogroup' : 'list',
      'aria-label': group.name,
    });
    const now = el('span', { class: 'group-now', text: group.now });
    const toggle = el('button', {
      type: 'button',
      class: 'group-toggle',
      'aria-expanded': 'false',
      'aria-controls': members.id,
      onclick: () => this.toggleGroup(group.name),
    },
    el('span', { class: 'group-name', text: group.name }),
    el('span', { class: 'group-type', text: typeLabel(group.type) }),
    group.empty ? el('span', { class: 'chip bad', text: '无节点 · 直连' }) : null,
    now,
    el('span', { class: 'group-count', text: String(group.members.length) }));
    const test = el('button', {
      type: 'button',
      class: 'button group-test',
      'aria-label': `测速 ${group.name}`,
      onclick: () => this.testGroup(group.name),
    }, '测速');
    const root = el('section', { class: 'group', dataset: { group: group.name } },
      el('div', { class: 'group-head' }, toggle, test), members);
    const card = { group, root, toggle, test, members, now, list: null };
    this.cards.set(group.name, card);
    members.hidden = true;
    return root;
  }

  toggleGroup(name) {
    const card = this.cards.get(name);
    if (!card)
      return;
    if (this.expanded.has(name)) {
      this.expanded.delete(name);
      card.list?.detach();
      card.list = null;
      card.members.replaceChildren();
      card.members.hidden = true;
      card.toggle.setAttribute('aria-expanded', 'false');
    } else {
      this.expanded.add(name);
      this.expand(card);
    }
  }

  expand(card) {
    card.members.hidden = false;
    card.toggle.setAttribute('aria-expanded', 'true');
    // The page scrolls as a whole (<main>); the open groups' grids scroll with it.
    card.list = new VirtualList({
      body: card.members,
      scroller: card.members.closest('main') || document.scrollingElement,
      key: (member) => member,
      create: () => this.makeTile(card),
      update: (tile, member) => this.fillTile(card, tile, member),
      spacer: () => el('div', { class: 'spacer', 'aria-hidden': 'true' }),
      rowHeight: TILE_ROW_HEIGHT,
      columns: TILES_PER_ROW,
    });
    if (this.visible)
      card.list.attach();
    // A name listed twice would need two tiles under one key; one is enough to choose it.
    card.list.setItems([...new Set(card.group.members)]);
  }

  makeTile(card) {
    const selectable = card.group.selectable;
    const tile = { member: null, node: null, pick: null, name: null, type: null, badge: null };
    tile.name = el('span', { class: 'member-name' });
    tile.type = el('span', { class: 'member-type' });
    tile.pick = el('button', {
      type: 'button',
      class: 'pick',
      role: selectable ? 'radio' : null,
      'aria-checked': selectable ? 'false' : null,
      disabled: !selectable,
      onclick: () => this.select(card.group.name, tile.member),
    }, tile.name, tile.type);
    tile.badge = el('button', {
      type: 'button',
      class: 'badge',
      onclick: () => this.testProxy(tile.member),
    });
    tile.node = el('div', { class: 'member', role: selectable ? null : 'listitem' }, tile.pick, tile.badge);
    return tile;
  }

  // Writes only what differs from what the tile shows, so a refresh of a tile that kept its
  // proxy touches nothing.
  fillTile(card, tile, member) {
    const proxy = this.proxies[member] || {};
    tile.member = member;
    setText(tile.name, member);
    setText(tile.type, typeLabel(proxy.type));
    setAttribute(tile.badge, 'aria-label', `测速 ${member}`);
    this.showSelected(card, tile);
    this.paintBadge(tile.badge, this.results.get(member) || lastDelay(proxy));
  }

  showSelected(card, tile) {
    const selected = card.group.now === tile.member;
    if (tile.node.classList.contains('selected') !== selected)
      tile.node.classList.toggle('selected', selected);
    if (card.group.selectable)
      setAttribute(tile.pick, 'aria-checked', String(selected));
  }

  paintBadge(badge, result) {
    const shown = describeDelay(result);
    setText(badge, shown.text);
    if (badge.dataset.tone !== shown.tone)
      badge.dataset.tone = shown.tone;
    setAttribute(badge, 'aria-busy', result && result.testing ? 'true' : 'false');
  }

  // The result is kept for tiles drawn later; of those drawn now only the proxy's own change.
  showResult(member, result) {
    this.results.set(member, result);
    for (const name of this.expanded) {
      const tile = this.cards.get(name)?.list?.records.get(member);
      if (tile)
        this.paintBadge(tile.badge, result);
    }
  }

  showNow(name, now) {
    const card = this.cards.get(name);
    if (!card)
      return;
    const before = card.group.now;
    card.group.now = now;
    setText(card.now, now);
    for (const member of [before, now]) {
      const tile = card.list?.records.get(member);
      if (tile)
        this.showSelected(card, tile);
    }
  }

  async select(group, member) {
    const session = this.session;
    const card = this.cards.get(group);
    if (!session || !card || !card.group.selectable || card.group.now === member)
      return;
    const before = card.group.now;
    this.showNow(group, member);
    try {
      await session.api.select(group, member);
      if (session === this.session)
        this.app.choices?.rememberSelection(profileKey(this.proxies), group, member);
      // What the core chose (a Fallback group may keep another member alive).
      const fresh = await session.api.proxy(group);
      if (session === this.session && fresh && typeof fresh.now === 'string') {
        this.showNow(group, fresh.now);
        session.emit('selected', { group, now: fresh.now });
      }
    } catch (error) {
      if (session !== this.session)
        return;
      this.showNow(group, before);
      notify(`无法选择“${member}”：${userMessage(error)}`, 'error');
    }
  }

  async testProxy(member) {
    const session = this.session;
    const previous = this.results.get(member);
    if (!session || (previous && previous.testing))
      return;
    this.showResult(member, { testing: true });
    try {
      const body = await session.api.proxyDelay(member);
      if (session === this.session)
        this.showResult(member, { delay: Number(body && body.delay) });
    } catch (error) {
      if (session !== this.session)
        return;
      this.showResult(member, testFailure(error));
      if (!isTestOutcome(error))
        notify(`测速没有完成：${userMessage(error)}`, 'error');
    }
  }

  async testGroup(name) {
    const session = this.session;
    const card = this.cards.get(name);
    if (!session || !card || card.test.disabled)
      return;
    const members = card.group.members;
    card.test.disabled = true;
    card.test.textContent = '测速中…';
    card.test.setAttribute('aria-busy', 'true');
    for (const member of members)
      this.showResult(member, { testing: true });
    let results;
    try {
      results = groupTestResults(members, await session.api.groupDelay(name));
    } catch (error) {
      if (session !== this.session)
        return;
      if (error instanceof ControllerError && error.status === 504) {
        results = groupTestResults(members, {});
      } else {
        // Nothing was measured: show what was known before.
        results = new Map(members.map((member) => [member, lastDelay(this.proxies[member])]));
        notify(`测速没有完成：${userMessage(error)}`, 'error');
      }
    } finally {
      card.test.disabled = false;
      card.test.textContent = '测速';
      card.test.setAttribute('aria-busy', 'false');
    }
    if (session !== this.session)
      return;
    for (const [member, result] of results)
      this.showResult(member, result);
    // A group test clears an automatic group's pin, so its choice may have moved.
    try {
      const fresh = await session.api.proxy(name);
      if (session === this.session && fresh && typeof fresh.now === 'string')
        this.showNow(name, fresh.now);
    } catch {
      // The old choice stays shown; the next refresh corrects it.
    }
  }
}

// 504 is the core's time-out of the test itself, 503 a test that could not reach the URL:
// both are results, shown on the badge.
function isTestOutcome(error) {
  return error instanceof ControllerError && (error.status === 504 || error.status === 503);
}

function testFailure(error) {
  if (error instanceof ControllerError && (error.status === 504 || error.kind === 'timeout'))
    return { failure: 'timeout' };
  return { failure: 'error' };
}

function setText(node, text) {
  if (node.textContent !== text)
    node.textContent = text;
}

function setAttribute(node, name, value) {
  if (node.getAttribute(name) !== value)
    node.setAttribute(name, value);
}
