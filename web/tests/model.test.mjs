import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './web-root.mjs';

const { buildGroups, groupTestResults, lastDelay } = await pageModule('proxies-model.js');
const { connectionRows, matchesFilter, ruleMatches } = await pageModule('connections-model.js');
const { LogBuffer, passesLevel } = await pageModule('logbuffer.js');
const { RateHistory } = await pageModule('rates.js');

const PROXIES = {
  DIRECT: { name: 'DIRECT', type: 'Direct', history: [] },
  GLOBAL: { name: 'GLOBAL', type: 'Selector', now: 'DIRECT', all: ['DIRECT', 'REJECT', '香港-01', '选择', '自动', '隐藏'] },
  '香港-01': { name: '香港-01', type: 'Shadowsocks', history: [{ delay: 80 }, { delay: 0 }] },
  // The core's map is sorted by name; the profile's order is GLOBAL's.
  自动: { name: '自动', type: 'URLTest', now: '香港-01', all: ['香港-01'] },
  选择: { name: '选择', type: 'Selector', now: '自动', all: ['自动', '香港-01', 'DIRECT'] },
  隐藏: { name: '隐藏', type: 'Selector', hidden: true, now: 'DIRECT', all: ['DIRECT'] },
  空组: { name: '空组', type: 'Selector', now: 'COMPATIBLE', all: ['COMPATIBLE'] },
  均衡: { name: '均衡', type: 'LoadBalance', all: ['香港-01'] },
};

test('groups follow the profile\'s order; GLOBAL only in global mode; hidden ones left out', () => {
  const names = (mode) => buildGroups(PROXIES, mode).map((group) => group.name);
  assert.deepEqual(names('rule'), ['选择', '自动', '均衡', '空组']);
  assert.deepEqual(names('direct'), ['选择', '自动', '均衡', '空组']);
  assert.deepEqual(names('global'), ['GLOBAL', '选择', '自动', '均衡', '空组']);
  const byName = Object.fromEntries(buildGroups(PROXIES, 'rule').map((group) => [group.name, group]));
  assert.equal(byName.选择.now, '自动');
  assert.equal(byName.选择.selectable, true);
  assert.equal(byName.均衡.selectable, false);
  assert.equal(byName.空组.empty, true);
  assert.equal(byName.选择.empty, false);
  assert.deepEqual(buildGroups(null, 'rule'), []);
});

test('latency: the last history entry, and a group test\'s missing members timed out', () => {
  assert.deepEqual(lastDelay(PROXIES['香港-01']), { failure: 'error' });
  assert.deepEqual(lastDelay({ history: [{ delay: 0 }, { delay: 95 }] }), { delay: 95 });
  assert.equal(lastDelay(PROXIES.DIRECT), null);
  const results = groupTestResults(['a', 'b', 'c'], { a: 120, c: 0 });
  assert.deepEqual([...results], [['a', { delay: 120 }], ['b', { failure: 'timeout' }], ['c', { failure: 'timeout' }]]);
});

test('connection rows read the snapshot the core sends, including none at all', () => {
  assert.deepEqual(connectionRows({ downloadTotal: 0, uploadTotal: 0, connections: null }), []);
  const now = Date.parse('2025-02-21T13:08:00+08:00');
  const [row, bare] = connectionRows({
    connections: [
      {
        id: 'abc',
        metadata: { network: 'tcp', host: 'www.example.com', destinationIP: '142.250.1.1', destinationPort: '443', process: 'curl' },
        upload: 517, download: 4096, start: '2025-02-21T13:06:54.1+08:00',
        chains: ['香港-01', '选择'], rule: 'DomainSuffix', rulePayload: 'example.com',
      },
      { id: 'def', metadata: { network: 'udp', host: '', destinationIP: '1.1.1.1', destinationPort: '53' }, chains: ['DIRECT'], rule: 'Match', rulePayload: '' },
    ],
  }, now);
  assert.equal(row.host, 'www.example.com:443');
  assert.equal(row.network, 'TCP');
  assert.equal(row.chain, '选择 → 香港-01');
  assert.equal(row.rule, 'DomainSuffix(example.com)');
  assert.equal(row.duration, 65900);
  assert.equal(bare.host, '1.1.1.1:53');
  assert.equal(bare.rule, 'Match');
  assert.equal(matchesFilter(row, 'EXAMPLE'), true);
  assert.equal(matchesFilter(row, '香港'), true);
  assert.equal(matchesFilter(bare, '香港'), false);
  assert.equal(ruleMatches({ type: 'GeoIP', payload: 'CN', proxy: 'DIRECT' }, 'geoip'), true);
  assert.equal(ruleMatches({ type: 'Match', payload: '', proxy: '选择' }, 'direct'), false);
});

test('the log keeps the last lines up to its capacity and filters by level', () => {
  const log = new LogBuffer(3);
  for (const [type, payload] of [['info', 'a'], ['debug', 'b'], ['warning', 'c'], ['error', 'd'], ['bogus', 'e']])
    log.push({ type, payload });
  assert.deepEqual(log.lines.map((line) => line.text), ['c', 'd', 'e']);
  assert.equal(log.lines[2].type, 'info');
  assert.equal(log.dropped, 2);
  log.keepLevel('warning');
  assert.deepEqual(log.lines.map((line) => line.text), ['c', 'd']);
  assert.deepEqual(['debug', 'info', 'warning', 'error'].map((type) => passesLevel(type, 'warning')), [false, false, true, true]);
  log.clear();
  assert.equal(log.lines.length, 0);
});

test('the traffic graph keeps sixty seconds and a round scale above the peak', () => {
  const history = new RateHistory(60);
  for (let i = 0; i < 75; i++)
    history.push(i, 2 * i);
  assert.equal(history.up.length, 60);
  assert.equal(history.up[0], 15);
  assert.equal(history.scaleMax(), 1024);
  history.push(1_300_000, 0);
  assert.equal(history.scaleMax(), 2 * 1024 * 1024);
  history.push(300 * 1024, 0);
  assert.equal(history.scaleMax(), 2 * 1024 * 1024);
  history.push(0, 700 * 1024 * 1024);
  assert.equal(history.scaleMax(), 1024 * 1024 * 1024);
  history.clear();
  assert.equal(history.scaleMax(), 1024);
});
