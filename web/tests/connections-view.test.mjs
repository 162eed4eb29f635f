// The Connections table in the page's own markup (app.html in a jsdom document): with thousands of
// connections only the rows in the scrolled window exist, a refresh writes only the cells that
// changed, and closing or filtering keeps the window right. jsdom does no layout, so the scroller's
// geometry is given here the way the page lays it out: rows of one height under a header, the
// scroll offset clamped to the content's height.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageDocument, pageModule, scrollTo as scrollToIn } from './web-root.mjs';

const ROW = 40;
const HEADER = 80; // the toolbar and the table's head above the first row
const VIEW = 600;
const MARGIN = 8;

const window = await pageDocument();
Object.defineProperty(window.HTMLTableRowElement.prototype, 'offsetHeight', {
  get() { return this.parentElement?.classList.contains('spacer') ? parseFloat(this.style.height) || 0 : ROW; },
});

const { ConnectionsView } = await pageModule('views/connections.js');
const main = document.querySelector('main');
const body = document.getElementById('connections-body');
let scrolled = 0;
const contentHeight = () => HEADER + [...body.closest('table').querySelectorAll('tbody:not([hidden]) > tr')].reduce((sum, row) => sum + row.offsetHeight, 0);
Object.defineProperty(main, 'clientHeight', { get: () => VIEW });
Object.defineProperty(main, 'scrollTop', {
  get: () => scrolled,
  set: (value) => { scrolled = Math.max(0, Math.min(value, contentHeight() - VIEW)); },
});
main.getBoundingClientRect = () => ({ top: 0, bottom: VIEW, height: VIEW });
// The rows' tbody starts below the top spacer.
body.getBoundingClientRect = () => ({ top: HEADER - scrolled + spacers()[0] });

const scrollTo = (top) => scrollToIn(main, top);

function connection(i, extra = {}) {
  return {
    id: `c${i}`,
    metadata: { network: 'tcp', host: `host-${i}.example`, destinationPort: '443', process: i % 7 === 0 ? 'curl' : 'firefox' },
    upload: i, download: 2 * i, chains: ['DIRECT'], rule: 'Match', rulePayload: '',
    ...extra,
  };
}
const snapshot = (list) => ({ downloadTotal: 0, uploadTotal: 0, connections: list });

class FakeSession extends window.EventTarget {
  constructor() {
    super();
    this.closed = [];
    this.api = { closeConnection: async (id) => { this.closed.push(id); } };
  }
  wantConnections() {}
  send(list) { this.dispatchEvent(new window.CustomEvent('connections', { detail: snapshot(list) })); }
}

// The rows' own tbody holds nothing but rows; the spacers are tbodies of their own around it.
const drawnIds = () => [...body.children].map((row) => row.dataset.id);
const spacers = () => [...body.closest('table').querySelectorAll('tbody.spacer')].map((group) => (group.hidden ? 0 : parseFloat(group.firstElementChild.style.height) || 0));
const ids = (from, to) => Array.from({ length: to - from }, (_, k) => `c${from + k}`);

// The rows that should exist with `count` rows scrolled to `top`: those on screen and MARGIN more each side.
function expectedWindow(count, top) {
  const inList = Math.max(0, top - HEADER);
  const first = Math.max(0, Math.floor(inList / ROW) - MARGIN);
  const last = Math.min(count, Math.ceil((inList + VIEW) / ROW) + MARGIN);
  return [first, last];
}

function setUp(count) {
  document.body.dataset.connection = 'connected';
  for (const spacer of document.querySelectorAll('tbody.spacer'))
    spacer.remove(); // the previous test's view
  const view = new ConnectionsView({});
  const session = new FakeSession();
  view.connect(session);
  view.activate();
  scrolled = 0;
  document.getElementById('connections-filter').value = '';
  const list = Array.from({ length: count }, (_, i) => connection(i));
  session.send(list);
  return { view, session, list };
}

test('with 2,000 connections only the rows in the scrolled window exist, the spacers make up the rest', async () => {
  const { view } = setUp(2000);
  const cases = [0, 5000, 10, 40000, 2000 * ROW + HEADER - VIEW];
  for (const top of cases) {
    await scrollTo(top);
    const [first, last] = expectedWindow(2000, main.scrollTop);
    assert.deepEqual(drawnIds(), ids(first, last), `scrolled to ${top}`);
    assert.ok(last - first <= Math.ceil(VIEW / ROW) + 2 * MARGIN + 1);
    const [above, below] = spacers();
    assert.equal(above, first * ROW);
    assert.equal(below, (2000 - last) * ROW);
    assert.equal(contentHeight(), HEADER + 2000 * ROW, 'the scroll height is the whole list\'s');
    assert.equal(document.getElementById('connections-count').textContent, '2000 个连接');
  }
  // The cells show the row's own connection, also in rows reused from ones scrolled away.
  const row = body.querySelector('tr[data-id="c1990"]');
  assert.equal(row.querySelector('.conn-host').textContent, 'host-1990.example:443');
  assert.equal(row.querySelector('.conn-down').textContent.startsWith('↓ '), true);
  assert.equal(row.querySelector('button.close').getAttribute('aria-label'), '断开 host-1990.example:443');
  view.deactivate();
});

test('a refresh keeps the rows and writes only the cells that changed', async () => {
  const { view, session, list } = setUp(2000);
  await scrollTo(20000);
  const [first, last] = expectedWindow(2000, main.scrollTop);
  const before = new Map([...body.children].map((row) => [row.dataset.id, row]));
  const records = [];
  const observer = new window.MutationObserver((batch) => records.push(...batch));
  observer.observe(body, { subtree: true, childList: true, characterData: true, attributes: true });
  const changed = list.slice();
  const onScreen = first + 10;
  changed[onScreen] = connection(onScreen, { download: 5 * 1024 * 1024 });
  changed[3] = connection(3, { upload: 99999 }); // off screen: nothing to draw
  session.send(changed);
  records.push(...observer.takeRecords());
  observer.disconnect();
  assert.equal(records.length, 1, records.map((r) => `${r.type} ${r.target.className || r.target.nodeName}`).join(', '));
  assert.equal(records[0].type, 'childList');
  assert.equal(records[0].target.className, 'conn-down');
  assert.equal(records[0].target.closest('tr').dataset.id, `c${onScreen}`);
  assert.equal(records[0].target.textContent, '↓ 5.0 MB');
  assert.deepEqual(drawnIds(), ids(first, last));
  for (const row of body.children)
    assert.equal(before.get(row.dataset.id), row, 'the same element stays the same connection\'s row');
  view.deactivate();
});

test('closing a connection or filtering keeps the window right', async () => {
  const { view, session } = setUp(2000);
  await scrollTo(30000);
  const [first, last] = expectedWindow(2000, main.scrollTop);
  const victim = `c${first + 12}`;
  body.querySelector(`tr[data-id="${victim}"] button.close`).click();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(session.closed, [victim]);
  const expected = ids(first, last + 1).filter((id) => id !== victim);
  assert.deepEqual(drawnIds(), expected, 'the next row moves up into the window');
  assert.equal(document.getElementById('connections-count').textContent, '1999 个连接');
  assert.deepEqual(spacers(), [first * ROW, (1999 - (last - first) - first) * ROW]);

  // A filter matching a few (every 7th has curl): the window holds the matches from the top of
  // what is left, even though the page was scrolled far past them a moment ago.
  const filter = document.getElementById('connections-filter');
  filter.value = 'curl';
  filter.dispatchEvent(new window.Event('input'));
  const matches = Array.from({ length: 2000 }, (_, i) => i).filter((i) => i % 7 === 0 && `c${i}` !== victim);
  assert.equal(document.getElementById('connections-count').textContent, `${matches.length} / 1999 个连接`);
  await scrollTo(main.scrollTop); // the page clamps its scroll to the shorter content
  const [f2, l2] = expectedWindow(matches.length, main.scrollTop);
  assert.deepEqual(drawnIds(), matches.slice(f2, l2).map((i) => `c${i}`));
  assert.ok(drawnIds().length > 0);
  // A filter matching nothing leaves no rows and says so; clearing it brings the window back.
  filter.value = 'no-such-host';
  filter.dispatchEvent(new window.Event('input'));
  assert.deepEqual(drawnIds(), []);
  assert.deepEqual(spacers(), [0, 0]);
  assert.equal(document.getElementById('connections-empty').hidden, false);
  filter.value = '';
  filter.dispatchEvent(new window.Event('input'));
  await scrollTo(0);
  const [f3, l3] = expectedWindow(1999, 0);
  assert.deepEqual(drawnIds(), ids(0, 2000).filter((id) => id !== victim).slice(f3, l3));
  view.deactivate();
});
