// The choices the page remembers per profile and asks a new core run for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './web-root.mjs';

const { ChoiceStore, choicesToApply, profileKey } = await pageModule('choices.js');

// A core's GET /proxies answer as it comes up: every group on the profile's first member.
const PROXIES = {
  DIRECT: { type: 'Direct' },
  GLOBAL: { type: 'Selector', now: 'DIRECT', all: ['DIRECT', 'REJECT', '香港-01', '日本-01', '节点选择', '自动选择'] },
  '香港-01': { type: 'Shadowsocks' },
  '日本-01': { type: 'Vmess' },
  节点选择: { type: 'Selector', now: '自动选择', all: ['自动选择', '香港-01', '日本-01'] },
  自动选择: { type: 'URLTest', now: '香港-01', all: ['香港-01', '日本-01'] },
  均衡: { type: 'LoadBalance', now: '香港-01', all: ['香港-01', '日本-01'] },
};

// A Storage as the page's localStorage behaves; `failing` refuses every write, as a full one does.
function storage({ failing = false } = {}) {
  const items = new Map();
  return {
    items,
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => {
      if (failing)
        throw new Error('QuotaExceededError');
      items.set(key, String(value));
    },
  };
}

test('a profile is known by its selectable groups, whatever their order or choices', () => {
  const key = profileKey(PROXIES);
  assert.equal(key, JSON.stringify(['节点选择', '自动选择'].sort()));
  const moved = { ...PROXIES, 节点选择: { ...PROXIES.节点选择, now: '日本-01' } };
  assert.equal(profileKey(moved), key);
  const other = { ...PROXIES, 新的选择: { type: 'Selector', now: 'DIRECT', all: ['DIRECT'] } };
  assert.notEqual(profileKey(other), key);
  assert.equal(profileKey({ DIRECT: { type: 'Direct' }, GLOBAL: PROXIES.GLOBAL }), '');
  assert.equal(profileKey(null), '');
});

test('what a new core run is asked for', () => {
  const cases = [
    {
      name: 'the remembered mode and members, where they differ from what runs',
      record: { mode: 'global', selections: { 节点选择: '日本-01', GLOBAL: '节点选择', 自动选择: '香港-01' } },
      current: 'rule', pending: null,
      want: { mode: 'global', selections: [['节点选择', '日本-01'], ['GLOBAL', '节点选择']] },
    },
    {
      name: 'a mode chosen while disconnected wins over the remembered one',
      record: { mode: 'global', selections: {} }, current: 'rule', pending: 'direct',
      want: { mode: 'direct', selections: [] },
    },
    {
      name: 'a mode the core already runs is not asked again',
      record: { mode: 'rule', selections: {} }, current: 'rule', pending: null,
      want: { mode: null, selections: [] },
    },
    {
      name: 'members the profile no longer has, groups that cannot choose and nonsense are left out',
      record: { mode: 'sideways', selections: { 节点选择: '美国-01', 均衡: '日本-01', 不存在: 'DIRECT', 自动选择: 7 } },
      current: 'rule', pending: null,
      want: { mode: null, selections: [] },
    },
    {
      name: 'nothing remembered',
      record: null, current: 'global', pending: null,
      want: { mode: null, selections: [] },
    },
  ];
  for (const c of cases)
    assert.deepEqual(choicesToApply(c.record, PROXIES, c.current, c.pending), c.want, c.name);
});

test('choices are kept per profile, across pages that share the storage', () => {
  const shared = storage();
  const key = profileKey(PROXIES);
  const otherKey = JSON.stringify(['新的选择']);
  const first = new ChoiceStore(shared);
  first.rememberMode(key, 'global');
  first.rememberSelection(key, '节点选择', '日本-01');
  first.rememberSelection(key, '节点选择', '香港-01');
  first.rememberMode(otherKey, 'direct');
  first.rememberMode(key, 'upside-down');

  const later = new ChoiceStore(shared);
  assert.equal(later.record(key).mode, 'global');
  assert.deepEqual(later.record(key).selections, { 节点选择: '香港-01' });
  assert.equal(later.record(otherKey).mode, 'direct');
  assert.deepEqual(later.record(JSON.stringify(['没见过'])), { selections: {} });
  // A core without groups has no key, and nothing is kept for it.
  later.rememberMode('', 'global');
  assert.deepEqual(Object.keys(JSON.parse(shared.items.get('vonelo.choices'))).sort(), [key, otherKey].sort());
});

test('the oldest profiles make room, and a storage that refuses costs only the memory', () => {
  const shared = storage();
  const store = new ChoiceStore(shared);
  for (let i = 0; i < 25; i += 1)
    store.rememberMode(JSON.stringify([`组${i}`]), 'global');
  const kept = Object.keys(JSON.parse(shared.items.get('vonelo.choices')));
  assert.equal(kept.length, 20);
  assert.ok(kept.includes(JSON.stringify(['组24'])));

  const refusing = new ChoiceStore(storage({ failing: true }));
  assert.doesNotThrow(() => refusing.rememberSelection(profileKey(PROXIES), '节点选择', '日本-01'));
  assert.deepEqual(refusing.record(profileKey(PROXIES)), { selections: {} });
  const broken = storage();
  broken.items.set('vonelo.choices', '{not json');
  assert.deepEqual(new ChoiceStore(broken).record(profileKey(PROXIES)), { selections: {} });
});
