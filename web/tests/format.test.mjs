import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { pageModule } from './web-root.mjs';

const { formatBytes, formatRate, formatDuration, describeDelay } = await pageModule('format.js');

test('byte counts and rates read in binary units', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [150 * 1024, '150 KB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [-5, '0 B'],
    ['nonsense', '0 B'],
  ];
  for (const [bytes, text] of cases)
    assert.equal(formatBytes(bytes), text, `formatBytes(${bytes})`);
  assert.equal(formatRate(20480), '20.0 KB/s');
});

// The same table is read by ctl's test, so the terminal and the page show the same figures.
test('byte counts match the table ctl is held to', () => {
  const table = readFileSync(new URL('./byte-figures.tsv', import.meta.url), 'utf8');
  const rows = table.split('\n').filter((line) => line && !line.startsWith('#'));
  assert.ok(rows.length >= 20);
  for (const row of rows) {
    const [bytes, text] = row.split('\t');
    assert.equal(formatBytes(Number(bytes)), text, `formatBytes(${bytes})`);
    assert.equal(formatRate(Number(bytes)), `${text}/s`, `formatRate(${bytes})`);
  }
});

test('durations show their two largest units', () => {
  const cases = [
    [0, '0 秒'],
    [999, '0 秒'],
    [59_000, '59 秒'],
    [65_000, '1 分 05 秒'],
    [3_725_000, '1 时 02 分'],
    [90_061_000, '1 天 01 时'],
    [-1, '0 秒'],
  ];
  for (const [ms, text] of cases)
    assert.equal(formatDuration(ms), text, `formatDuration(${ms})`);
});

test('latency badges say timeouts and failures as such', () => {
  const cases = [
    [null, '测速', 'none'],
    [{ testing: true }, '测速中', 'testing'],
    [{ delay: 120 }, '120 ms', 'good'],
    [{ delay: 450.4 }, '450 ms', 'fair'],
    [{ delay: 1200 }, '1200 ms', 'slow'],
    [{ failure: 'timeout' }, '超时', 'bad'],
    [{ failure: 'error' }, '失败', 'bad'],
    [{ delay: 0 }, '失败', 'bad'],
  ];
  for (const [result, text, tone] of cases)
    assert.deepEqual(describeDelay(result), { text, tone }, JSON.stringify(result));
});
