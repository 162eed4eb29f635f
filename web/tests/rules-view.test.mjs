// The Rules list in the page's own markup (app.html in a jsdom document): with 10,000 rules only the
// ones in the list's scrolled window exist, a reload writes only what changed, and filtering keeps
// the window right. jsdom does no layout, so the list's geometry is given here as the page lays it
// out: lines of one height, the scroll offset clamped to the content's height.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageDocument, pageModule, scrollTo as scrollToIn } from './web-root.mjs';

const ROW = 22;
const VIEW = 440;
const MARGIN = 8;
const COUNT = 10000;

const window = await pageDocument();
Object.defineProperty(window.HTMLLIElement.prototype, 'offsetHeight', {
  get() { return this.classList.contains('spacer') ? parseFloat(this.style.height) || 0 : ROW; },
});

const { RulesView } = await pageModule('views/rules.js');
const list = document.getElementById('rules-list');
let scrolled = 0;
const contentHeight = () => [...list.children].filter((item) => !item.hidden).reduce((sum, item) => sum + item.offsetHeight, 0);
Object.defineProperty(list, 'clientHeight', { get: () => VIEW });
Object.defineProperty(list, 'scrollTop', {
  get: () => scrolled,
  set: (value) => { scrolled = Math.max(0, Math.min(value, contentHeight() - VIEW)); },
});

const settle = () => new Promise((resolve) => setImmediate(resolve));
const scrollTo = (top) => scrollToIn(list, top);

const rule = (i) => ({ type: i % 5 === 0 ? 'DomainKeyword' : 'DomainSuffix', payload: `site-${i}.example`, proxy: i % 3 ? 'PROXY' : 'DIRECT' });
const drawn = () => [...list.querySelectorAll('li:not(.spacer)')].map((item) => item.querySelector('.rule-index').textContent);
const spacers = () => [...list.querySelectorAll('li.spacer')].map((item) => (item.hidden ? 0 : parseFloat(item.style.height)));
const numbers = (from, to) => Array.from({ length: to - from }, (_, k) => String(from + k + 1));
function expectedWindow(count, top) {
  const first = Math.max(0, Math.floor(top / ROW) - MARGIN);
  const last = Math.min(count, Math.ceil((top + VIEW) / ROW) + MARGIN);
  return [first, last];
}

async function setUp() {
  document.body.dataset.connection = 'connected';
  const rules = Array.from({ length: COUNT }, (_, i) => rule(i));
  const session = { answer: { rules }, api: { rules: async () => session.answer } };
  const view = new RulesView({});
  view.connect(session);
  view.activate();
  await settle();
  return { view, session, rules };
}

test('with 10,000 rules only those in the scrolled window exist, the spacers make up the rest', async () => {
  const { view } = await setUp();
  assert.equal(document.getElementById('rules-count').textContent, '10000 条规则');
  for (const top of [0, 3000, 11, 100000, COUNT * ROW - VIEW]) {
    await scrollTo(top);
    const [first, last] = expectedWindow(COUNT, list.scrollTop);
    assert.deepEqual(drawn(), numbers(first, last), `scrolled to ${top}`);
    assert.deepEqual(spacers(), [first * ROW, (COUNT - last) * ROW]);
    assert.equal(contentHeight(), COUNT * ROW);
  }
  const item = [...list.querySelectorAll('li:not(.spacer)')].at(-1);
  assert.equal(item.querySelector('.rule-payload').textContent, `site-${COUNT - 1}.example`);
  assert.equal(item.querySelector('.rule-proxy').textContent, rule(COUNT - 1).proxy);
  view.deactivate();
  view.disconnect();
});

test('a reload writes only the changed cell; a filter keeps the window right', async () => {
  const { view, session, rules } = await setUp();
  await scrollTo(50000);
  const [first, last] = expectedWindow(COUNT, list.scrollTop);
  const records = [];
  const observer = new window.MutationObserver((batch) => records.push(...batch));
  observer.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
  const changed = rules.slice();
  changed[first + 12] = { ...rules[first + 12], proxy: '香港-01' };
  session.answer = { rules: changed };
  document.getElementById('rules-refresh').click();
  await settle();
  records.push(...observer.takeRecords());
  observer.disconnect();
  assert.equal(records.length, 1, records.map((r) => `${r.type} ${r.target.className}`).join(', '));
  assert.equal(records[0].target.className, 'rule-proxy');
  assert.equal(records[0].target.textContent, '香港-01');
  assert.deepEqual(drawn(), numbers(first, last));

  // Every fifth rule is a keyword rule: the window holds those from the top of what is left, even though
  // the list was scrolled far past them.
  const filter = document.getElementById('rules-filter');
  filter.value = 'keyword';
  filter.dispatchEvent(new window.Event('input'));
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(document.getElementById('rules-count').textContent, `${COUNT / 5} / ${COUNT} 条规则`);
  await scrollTo(list.scrollTop);
  const [f2, l2] = expectedWindow(COUNT / 5, list.scrollTop);
  assert.deepEqual(drawn(), Array.from({ length: l2 - f2 }, (_, k) => String((f2 + k) * 5 + 1)));
  assert.deepEqual(spacers(), [f2 * ROW, (COUNT / 5 - l2) * ROW]);
  filter.value = '';
  view.deactivate();
  view.disconnect();
});
