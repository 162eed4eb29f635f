// Proxies: every group with its type and current choice, choosing a member, and latency tests
// of a group or of one proxy. Members are built only for groups the user opens, a chunk per
// frame, so a profile with a thousand proxies opens as fast as a small one; test results and
// selections update the existing elements instead of rebuilding the list.

import { profileKey } from '../choices.js';
import { $, el, notify, renderInChunks } from '../dom.js';
import { ControllerError, userMessage } from '../errors.js';
import { describeDelay } from '../format.js';
import { buildGroups, groupTestResults, lastDelay, typeLabel } from '../proxies-model.js';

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
    this.badges = new Map(); // proxy name -> Set of badge buttons showing it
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
    if (this.session)
      this.load();
  }

  deactivate() {
    this.visible = false;
  }

  clear() {
    for (const card of this.cards.values())
      card.cancel?.();
    this.cards.clear();
    this.badges.clear();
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
    for (const group of this.groups)
      box.append(this.groupCard(group));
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
    const card = { group, root, toggle, test, members, now, tiles: new Map(), cancel: null };
    this.cards.set(group.name, card);
    if (this.expanded.has(group.name))
      this.expand(card);
    else
      members.hidden = true;
    return root;
  }

  toggleGroup(name) {
    const card = this.cards.get(name);
    if (!card)
      return;
    if (this.expanded.has(name)) {
      this.expanded.delete(name);
      card.cancel?.();
      card.cancel = null;
      for (const tile of card.tiles.values())
        this.forgetBadge(tile.member, tile.badge);
      card.tiles.clear();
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
    card.cancel = renderInChunks(card.members, card.group.members, (member) => this.memberTile(card, member));
  }

  memberTile(card, member) {
    const proxy = this.proxies[member] || {};
    const selected = card.group.now === member;
    const pick = el('button', {
      type: 'button',
      class: 'pick',
      role: card.group.selectable ? 'radio' : null,
      'aria-checked': card.group.selectable ? String(selected) : null,
      disabled: !card.group.selectable,
      onclick: () => this.select(card.group.name, member),
    },
    el('span', { class: 'member-name', text: member }),
    el('span', { class: 'member-type', text: typeLabel(proxy.type) }));
    const badge = el('button', {
      type: 'button',
      class: 'badge',
      'aria-label': `测速 ${member}`,
      onclick: () => this.testProxy(member),
    });
    const tile = el('div', { class: 'member', role: card.group.selectable ? null : 'listitem' }, pick, badge);
    tile.classList.toggle('selected', selected);
    card.tiles.set(member, { member, tile, pick, badge });
    if (!this.badges.has(member))
      this.badges.set(member, new Set());
    this.badges.get(member).add(badge);
    this.paintBadge(badge, this.results.get(member) || lastDelay(proxy));
    return tile;
  }

  forgetBadge(member, badge) {
    const set = this.badges.get(member);
    if (set) {
      set.delete(badge);
      if (set.size === 0)
        this.badges.delete(member);
    }
  }

  paintBadge(badge, result) {
    const shown = describeDelay(result);
    badge.textContent = shown.text;
    badge.dataset.tone = shown.tone;
    badge.setAttribute('aria-busy', result && result.testing ? 'true' : 'false');
  }

  showResult(member, result) {
    this.results.set(member, result);
    for (const badge of this.badges.get(member) || [])
      this.paintBadge(badge, result);
  }

  showNow(name, now) {
    const card = this.cards.get(name);
    if (!card)
      return;
    card.group.now = now;
    card.now.textContent = now;
    for (const tile of card.tiles.values()) {
      const selected = tile.member === now;
      tile.tile.classList.toggle('selected', selected);
      if (card.group.selectable)
        tile.pick.setAttribute('aria-checked', String(selected));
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
