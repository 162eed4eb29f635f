// The Proxies tab in the page's own markup (app.html in a jsdom document): an open group of
// thousands draws only the rows of tiles in the scrolled window, a choice rewrites only the old
// and the new tile, a latency result reaches tiles drawn after it came, and choosing, testing,
// hidden groups and GLOBAL behave as before. jsdom does no layout, so the geometry is given here
// the way the page lays it out: the page (<main>) scrolls, the open group's grid starts HEAD below
// the top with COLUMNS tiles of TILE height per row and GAP between rows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageDocument, pageModule, nextFrame, scrollTo as scrollToIn } from './web-root.mjs';

const TILE = 50; // the fallback row is 52: the first drawn tile is measured
const GAP = 6;
const PITCH = TILE + GAP;
const COLUMNS = 3;
const HEAD = 150; // the tab's header and the open group's head above its first row of tiles
const VIEW = 600;
const MARGIN = 8; // rows drawn beyond the screen each way
const COUNT = 5000;

const window = await pageDocument();
Object.defineProperty(window.HTMLDivElement.prototype, 'offsetHeight', {
  get() {
    if (this.classList.contains('member'))
      return TILE;
    return this.classList.contains('spacer') ? parseFloat(this.style.height) || 0 : 0;
  },
});
// The grid as laid out: its resolved column tracks and its row gap.
const computed = window.getComputedStyle.bind(window);
window.getComputedStyle = (node) => (node.classList?.contains('members') && !node.hidden
  ? { gridTemplateColumns: Array(COLUMNS).fill('180px').join(' '), rowGap: `${GAP}px` }
  : computed(node));

const { ProxiesView } = await pageModule('views/proxies.js');
const { describeDelay } = await pageModule('format.js');
const main = document.querySelector('main');
const groups = document.getElementById('groups');
let scrolled = 0;
const rows = Math.ceil(COUNT / COLUMNS);
Object.defineProperty(main, 'clientHeight', { get: () => VIEW });
Object.defineProperty(main, 'scrollTop', {
  get: () => scrolled,
  set: (value) => { scrolled = Math.max(0, Math.min(value, HEAD + rows * PITCH - VIEW)); },
});
main.getBoundingClientRect = () => ({ top: 0, bottom: VIEW, height: VIEW });

const settled = () => new Promise((resolve) => setImmediate(resolve));
const scrollTo = (top) => scrollToIn(main, top);

const names = Array.from({ length: COUNT }, (_, i) => `节点-${i}`);

// The core's /proxies: the big group first (GLOBAL lists it first), a small one,
// a load-balancing one and a hidden one.
function proxiesBody({ now = names[0] } = {}) {
  const proxies = {
    GLOBAL: { type: 'Selector', now: '大组', all: ['大组', '小组', '自动', '隐藏'] },
    大组: { type: 'Selector', now, all: names },
    小组: { type: 'Selector', now: names[1], all: [names[1], names[2], 'DIRECT'] },
    自动: { type: 'LoadBalance', now: names[2], all: [names[2], names[3]] },
    隐藏: { type: 'Selector', now: names[3], all: [names[3]], hidden: true },
    DIRECT: { type: 'Direct' },
  };
  for (const name of names)
    proxies[name] = { type: 'Shadowsocks', history: name === names[4] ? [{ delay: 90 }] : [] };
  return { proxies };
}

class FakeSession extends window.EventTarget {
  constructor(body) {
    super();
    this.body = body;
    this.calls = [];
    this.delays = {};
    const proxies = () => this.body.proxies;
    this.api = {
      proxies: async () => this.body,
      select: async (group, member) => {
        this.calls.push(['select', group, member]);
        proxies()[group].now = member;
      },
      proxy: async (name) => proxies()[name],
      proxyDelay: async (name) => {
        this.calls.push(['proxyDelay', name]);
        return { delay: this.delays[name] };
      },
      groupDelay: async (name) => {
        this.calls.push(['groupDelay', name]);
        return this.delays;
      },
    };
  }
  emit(type, detail) { this.dispatchEvent(new window.CustomEvent(type, { detail })); }
}

// The tiles that should exist scrolled to `top`: the rows on screen and MARGIN more each way.
function expectedWindow(top) {
  const inGroup = Math.min(Math.max(0, top - HEAD), rows * PITCH - VIEW);
  const first = Math.max(0, Math.floor(inGroup / PITCH) - MARGIN);
  const last = Math.min(rows, Math.ceil((inGroup + VIEW) / PITCH) + MARGIN);
  return [first * COLUMNS, Math.min(COUNT, last * COLUMNS), first, last];
}

const card = (name) => groups.querySelector(`section.group[data-group="${name}"]`);
const tilesOf = (name) => [...card(name).querySelectorAll('.member')];
const drawn = (name) => tilesOf(name).map((tile) => tile.querySelector('.member-name').textContent);
const tileOf = (group, member) => tilesOf(group).find((tile) => tile.querySelector('.member-name').textContent === member);
const spacers = (name) => [...card(name).querySelectorAll('.members > .spacer')].map((s) => (s.hidden ? 0 : parseFloat(s.style.height)));

async function setUp({ mode = 'rule', body = proxiesBody() } = {}) {
  const view = new ProxiesView({ choices: { rememberSelection: () => {} } });
  const session = new FakeSession(body);
  scrolled = 0;
  view.connect(session);
  session.emit('mode', mode);
  view.activate();
  await settled();
  // The big group's grid starts HEAD below the page's top.
  card('大组').querySelector('.members').getBoundingClientRect = () => ({ top: HEAD - scrolled });
  await scrollTo(0);
  return { view, session };
}

test('an open group of 5,000 has tiles only for the rows in the scrolled window', async () => {
  const { view } = await setUp();
  const end = HEAD + rows * PITCH - VIEW;
  for (const top of [0, 700, 40000, end / 2 + 13, end]) {
    await scrollTo(top);
    const [first, last, firstRow, lastRow] = expectedWindow(main.scrollTop);
    assert.deepEqual(drawn('大组'), names.slice(first, last), `scrolled to ${top}`);
    assert.ok(last - first <= (Math.ceil(VIEW / PITCH) + 2 * MARGIN + 1) * COLUMNS);
    // The spacers stand in for the rows above and below (each adds its own gap in the grid).
    const [above, below] = spacers('大组');
    assert.equal(above, firstRow > 0 ? firstRow * PITCH - GAP : 0);
    assert.equal(below, lastRow < rows ? (rows - lastRow) * PITCH - GAP : 0);
    for (const spacer of card('大组').querySelectorAll('.members > .spacer'))
      assert.equal(spacer.style.gridColumn, '1 / -1');
  }
  // A tile reused from one scrolled away shows its own proxy.
  const tile = tileOf('大组', names[COUNT - 1]);
  assert.equal(tile.querySelector('.badge').getAttribute('aria-label'), `测速 ${names[COUNT - 1]}`);
  assert.equal(tile.querySelector('.pick').getAttribute('aria-checked'), 'false');
  // Closed, the group has no tiles; opened again, the window is back.
  card('大组').querySelector('.group-toggle').click();
  assert.equal(tilesOf('大组').length, 0);
  card('大组').querySelector('.group-toggle').click();
  card('大组').querySelector('.members').getBoundingClientRect = () => ({ top: HEAD - scrolled });
  await scrollTo(main.scrollTop);
  const [first, last] = expectedWindow(main.scrollTop);
  assert.deepEqual(drawn('大组'), names.slice(first, last));
  view.deactivate();
});

// Reading the grid's tracks lays the page out on the spot: once, then again only when the size may
// have changed, never on each frame of a scroll.
test('scrolling reads the grid\'s layout once, and again only after the window changes size', async () => {
  const { view } = await setUp();
  const laidOut = window.getComputedStyle;
  let reads = 0;
  window.getComputedStyle = (node) => {
    reads += node.classList?.contains('members') ? 1 : 0;
    return laidOut(node);
  };
  try {
    for (const top of [700, 1400, 2100, 40000])
      await scrollTo(top);
    assert.equal(reads, 0);
    window.dispatchEvent(new window.Event('resize'));
    await nextFrame();
    assert.equal(reads, 1);
    const [first, last] = expectedWindow(main.scrollTop);
    assert.deepEqual(drawn('大组'), names.slice(first, last));
  } finally {
    window.getComputedStyle = laidOut;
    view.deactivate();
  }
});

test('choosing a member writes only the old and the new tile and keeps every tile element', async () => {
  const { view, session } = await setUp({ body: proxiesBody({ now: names[2000] }) });
  await scrollTo(HEAD + Math.floor(2000 / COLUMNS) * PITCH - 200);
  const before = tilesOf('大组');
  const old = tileOf('大组', names[2000]);
  const chosen = tileOf('大组', names[2010]);
  assert.ok(old && chosen, 'both on screen');
  assert.ok(old.classList.contains('selected'));
  const members = card('大组').querySelector('.members');
  const records = [];
  const observer = new window.MutationObserver((batch) => records.push(...batch));
  observer.observe(members, { subtree: true, childList: true, characterData: true, attributes: true });
  chosen.querySelector('.pick').click();
  await settled();
  records.push(...observer.takeRecords());
  observer.disconnect();
  assert.deepEqual(session.calls, [['select', '大组', names[2010]]]);
  const touched = new Set(records.map((record) => record.target.closest('.member')));
  assert.deepEqual([...touched].sort((a, b) => before.indexOf(a) - before.indexOf(b)), [old, chosen],
    records.map((r) => `${r.type} ${r.attributeName || ''} ${r.target.className}`).join(', '));
  assert.ok(records.every((record) => record.type === 'attributes'));
  assert.equal(old.classList.contains('selected'), false);
  assert.equal(old.querySelector('.pick').getAttribute('aria-checked'), 'false');
  assert.equal(chosen.classList.contains('selected'), true);
  assert.equal(chosen.querySelector('.pick').getAttribute('aria-checked'), 'true');
  assert.deepEqual(tilesOf('大组'), before, 'the same elements, in the same order');
  assert.equal(card('大组').querySelector('.group-now').textContent, names[2010]);
  // A tile drawn later shows the current choice: scrolled away and back, the old one is unselected too.
  await scrollTo(0);
  assert.ok(!tileOf('大组', names[2010]));
  await scrollTo(HEAD + Math.floor(2000 / COLUMNS) * PITCH - 200);
  assert.equal(tileOf('大组', names[2010]).classList.contains('selected'), true);
  assert.equal(tileOf('大组', names[2000]).classList.contains('selected'), false);
  assert.equal(tilesOf('大组').filter((tile) => tile.classList.contains('selected')).length, 1);
  view.deactivate();
});

test('a latency result reaches tiles drawn after it came, and only its own proxy\'s tiles', async () => {
  const { view, session } = await setUp();
  for (let i = 0; i < COUNT; i++)
    session.delays[names[i]] = 50 + (i % 900);
  // Testing the whole group: every result is kept, only the drawn tiles are written.
  card('大组').querySelector('.group-test').click();
  await settled();
  await settled();
  const expectedBadge = (i) => describeDelay({ delay: session.delays[names[i]] }).text;
  for (const top of [0, 30000, HEAD + rows * PITCH]) {
    await scrollTo(top);
    const [first, last] = expectedWindow(main.scrollTop);
    assert.deepEqual(drawn('大组'), names.slice(first, last));
    for (const tile of tilesOf('大组')) {
      const i = names.indexOf(tile.querySelector('.member-name').textContent);
      assert.equal(tile.querySelector('.badge').textContent, expectedBadge(i), names[i]);
    }
  }
  // One proxy tested from a tile on screen: no other tile is written.
  session.delays[names[COUNT - 2]] = 1234;
  const members = card('大组').querySelector('.members');
  const records = [];
  const observer = new window.MutationObserver((batch) => records.push(...batch));
  observer.observe(members, { subtree: true, childList: true, characterData: true, attributes: true });
  tileOf('大组', names[COUNT - 2]).querySelector('.badge').click();
  await settled();
  records.push(...observer.takeRecords());
  observer.disconnect();
  assert.deepEqual(new Set(records.map((record) => record.target.closest?.('.member') || record.target.parentElement.closest('.member'))),
    new Set([tileOf('大组', names[COUNT - 2])]));
  assert.equal(tileOf('大组', names[COUNT - 2]).querySelector('.badge').textContent, '1234 ms');
  view.deactivate();
});

test('choosing, testing, hidden groups and GLOBAL in global mode behave as before', async () => {
  const small = () => {
    const body = proxiesBody();
    body.proxies.大组.all = names.slice(0, 6);
    return body;
  };
  {
    const { view, session } = await setUp({ body: small() });
    // The big group opens first; the hidden one is not shown, nor GLOBAL outside global mode.
    assert.deepEqual([...groups.querySelectorAll('section.group')].map((s) => s.dataset.group), ['大组', '小组', '自动']);
    assert.deepEqual(drawn('大组'), names.slice(0, 6));
    // The last recorded delay shows until a test; untested proxies say so.
    assert.equal(tileOf('大组', names[4]).querySelector('.badge').textContent, '90 ms');
    assert.equal(tileOf('大组', names[5]).querySelector('.badge').textContent, '测速');
    // A load-balancing group's members are listed, not chosen.
    card('自动').querySelector('.group-toggle').click();
    await nextFrame();
    const auto = tileOf('自动', names[3]);
    assert.equal(auto.querySelector('.pick').disabled, true);
    assert.equal(auto.getAttribute('role'), 'listitem');
    auto.querySelector('.pick').click();
    await settled();
    assert.deepEqual(session.calls, []);
    // The same proxy in two open groups: one test updates both.
    session.delays[names[3]] = 700;
    tileOf('大组', names[3]).querySelector('.badge').click();
    await settled();
    assert.deepEqual(session.calls, [['proxyDelay', names[3]]]);
    assert.equal(tileOf('大组', names[3]).querySelector('.badge').textContent, '700 ms');
    assert.equal(tileOf('自动', names[3]).querySelector('.badge').textContent, '700 ms');
    assert.equal(tileOf('自动', names[3]).querySelector('.badge').dataset.tone, 'fair');
    // A group test with a time-out for a member that gave no answer.
    session.calls.length = 0;
    session.delays = { [names[0]]: 120 };
    card('大组').querySelector('.group-test').click();
    assert.equal(card('大组').querySelector('.group-test').disabled, true);
    assert.equal(tileOf('大组', names[1]).querySelector('.badge').textContent, '测速中');
    await settled();
    await settled();
    assert.deepEqual(session.calls, [['groupDelay', '大组']]);
    assert.equal(card('大组').querySelector('.group-test').disabled, false);
    assert.equal(tileOf('大组', names[0]).querySelector('.badge').textContent, '120 ms');
    assert.equal(tileOf('大组', names[1]).querySelector('.badge').textContent, '超时');
    // Choosing: the core is told, the head shows the choice.
    session.calls.length = 0;
    tileOf('大组', names[5]).querySelector('.pick').click();
    await settled();
    assert.deepEqual(session.calls, [['select', '大组', names[5]]]);
    assert.equal(card('大组').querySelector('.group-now').textContent, names[5]);
    assert.deepEqual(tilesOf('大组').filter((t) => t.classList.contains('selected')), [tileOf('大组', names[5])]);
    view.deactivate();
  }
  {
    // Global mode: GLOBAL comes first and open, its choice shown.
    const { view } = await setUp({ mode: 'global', body: small() });
    assert.deepEqual([...groups.querySelectorAll('section.group')].map((s) => s.dataset.group), ['GLOBAL', '大组', '小组', '自动']);
    assert.equal(card('GLOBAL').querySelector('.group-toggle').getAttribute('aria-expanded'), 'true');
    assert.deepEqual(drawn('GLOBAL'), ['大组', '小组', '自动', '隐藏']);
    assert.equal(tileOf('GLOBAL', '大组').classList.contains('selected'), true);
    view.deactivate();
  }
});
