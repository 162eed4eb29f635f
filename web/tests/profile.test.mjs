import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageModule } from './web-root.mjs';

const profile = await pageModule('profile.js');
const YAML = await pageModule('vendor/yaml/index.js');

const GOOD = `mixed-port: 7890
proxies:
  - {name: 香港-01, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [香港-01]}
rules:
  - MATCH,节点选择
`;

test('a well-formed profile passes with its parsed value; one without proxies passes with a warning', async () => {
  const result = await profile.checkProfile(GOOD);
  assert.equal(result.ok, true);
  assert.equal(result.value.proxies[0].name, '香港-01');
  assert.equal(result.warning, '');
  const bare = await profile.checkProfile('mode: rule\nrules: [MATCH,DIRECT]\n');
  assert.equal(bare.ok, true);
  assert.match(bare.warning, /没有任何节点/);
});

test('a YAML mistake is reported at its line, with that line quoted', async () => {
  const cases = [
    ['bad indentation', 'proxies:\n  - name: a\n    type: ss\n   server: x\n', 4, /缩进/],
    ['duplicate key', 'mode: rule\nproxies: []\nmode: global\n', 3, /重复的键/],
    ['unclosed quote', 'proxies:\n  - {name: "a, type: ss}\nrules: []\n', 2, /没有闭合/],
    ['unclosed bracket', 'rules: [MATCH\nproxies: []\n', 1, /没有闭合/],
    ['tab indentation', 'proxies:\n\t- name: a\n', 2, /Tab/],
  ];
  for (const [label, text, line, reason] of cases) {
    const result = await profile.checkProfile(text);
    assert.equal(result.ok, false, label);
    assert.equal(result.line, line, `${label}: ${result.message}`);
    assert.equal(result.excerpt, text.split('\n')[line - 1], label);
    assert.match(result.message, /^YAML 格式错误：/, label);
    assert.match(result.message, reason, `${label}: ${result.message}`);
    assert.ok(result.column >= 1, label);
  }
});

test('texts that are YAML but not a profile are refused with a reason', async () => {
  const cases = [
    ['', /为空/, 0],
    ['   \n', /为空/, 0],
    ['https://example.com/sub?token=1', /订阅地址/, 1],
    ['c3M6Ly9ZV1Z6TFRFeU9DMW5ZMjA2ZUE=', /不是代理配置/, 1],
    ['mode: rule\nproxies:\n  name: a\n', /“proxies”应当是一个列表/, 2],
    ['mode: rule\nrules: MATCH\n', /“rules”应当是一个列表/, 2],
    ['mode: rule\nproxy-providers: [a]\n', /proxy-providers/, 2],
  ];
  for (const [text, pattern, line] of cases) {
    const result = await profile.checkProfile(text);
    assert.equal(result.ok, false, text);
    assert.match(result.message, pattern, text);
    assert.equal(result.line, line, text);
  }
});

test('a subscription address becomes a provider the core downloads, used by the groups and the last rule', async () => {
  const url = 'https://sub.example.com/api/v1/client/subscribe?token=a&b=#frag 中文';
  assert.equal((await profile.subscriptionProfile(url)).ok, false, 'a space is refused');
  const address = 'https://sub.example.com/api/v1/client/subscribe?token=a&flag=clash#x';
  const made = await profile.subscriptionProfile(`  ${address}\n`);
  assert.equal(made.ok, true);
  const value = YAML.parse(made.text);
  const [name, provider] = Object.entries(value['proxy-providers'])[0];
  assert.equal(provider.type, 'http');
  assert.equal(provider.url, address);
  assert.ok(provider.interval > 0);
  assert.equal(provider['health-check'].enable, true);
  assert.ok(value['proxy-groups'].length >= 1);
  for (const group of value['proxy-groups'])
    assert.deepEqual(group.use, [name]);
  assert.equal(value.rules.at(-1), `MATCH,${value['proxy-groups'][0].name}`);
  for (const key of ['external-controller', 'secret', 'external-ui', 'tun', 'mixed-port'])
    assert.equal(key in value, false, `${key} is the app's to write`);
  // The profile it makes passes the page's own check.
  assert.equal((await profile.checkProfile(made.text)).ok, true);
});

test('only http and https addresses are taken as subscriptions', () => {
  const cases = [
    ['', false],
    ['example.com/sub', false],
    ['ftp://example.com/sub', false],
    ['file:///etc/passwd', false],
    ['https://', false],
    ['https://example.com/a b', false],
    ['http://example.com/sub', true],
    ['https://订阅.example/路径?x=1', true],
  ];
  for (const [text, ok] of cases)
    assert.equal(profile.checkSubscriptionUrl(text).ok, ok, text);
});

test('downloaded providers without proxies are found in /providers/proxies', () => {
  const body = {
    providers: {
      default: { name: 'default', vehicleType: 'Compatible', proxies: [] },
      节点选择: { name: '节点选择', vehicleType: 'Compatible', proxies: [] },
      订阅: { name: '订阅', vehicleType: 'HTTP', proxies: [], updatedAt: '0001-01-01T00:00:00Z' },
      备用: { name: '备用', vehicleType: 'HTTP', proxies: [{ name: 'a' }], updatedAt: '2025-02-21T13:06:54.1+08:00' },
      本地: { name: '本地', vehicleType: 'File', proxies: null },
      内联: { name: '内联', vehicleType: 'Inline', proxies: [] },
    },
  };
  assert.deepEqual(profile.emptyProviders(body), ['本地', '订阅'].sort());
  assert.deepEqual(profile.emptyProviders(null), []);
  const listed = profile.realProviders(body);
  assert.deepEqual(listed.map((p) => p.name), ['内联', '备用', '本地', '订阅'].sort((a, b) => a.localeCompare(b)));
  assert.equal(listed.find((p) => p.name === '订阅').updatedAt, '');
  assert.equal(listed.find((p) => p.name === '备用').count, 1);
});

test('the warning names the subscriptions that brought nothing, the one made from an address without its own name', () => {
  assert.equal(profile.emptyProvidersWarning(['订阅']),
    '订阅没有取到任何节点，使用它的策略组现在直接连接，流量没有经过代理。请检查订阅地址，或在“配置”页更新订阅。');
  assert.equal(profile.emptyProvidersWarning(['本地', '机场']),
    '订阅「本地」、「机场」没有取到任何节点，使用它的策略组现在直接连接，流量没有经过代理。请检查订阅地址，或在“配置”页更新订阅。');
});

test('an address or a one-click link is a subscription to import; a profile text is not', () => {
  const cases = [
    ['https://sub.example.com/api?token=abc', { url: 'https://sub.example.com/api?token=abc', name: '' }],
    ['  http://192.0.2.1:8080/s \n', { url: 'http://192.0.2.1:8080/s', name: '' }],
    ['clash://install-config?url=https%3A%2F%2Fsub.example.com%2Fs%3Ftoken%3Da&name=%E6%9C%BA%E5%9C%BA',
      { url: 'https://sub.example.com/s?token=a', name: '机场' }],
    ['clash://install-config?url=file%3A%2F%2F%2Fetc%2Fpasswd', null],
    ['clash://install-config?name=x', null],
    ['proxies:\n  - {name: a}', null],
    ['ftp://example.com/x', null],
    ['', null],
  ];
  for (const [text, expected] of cases)
    assert.deepEqual(profile.subscriptionToImport(text), expected, text);
  assert.equal(profile.addressHost('https://sub.example.com:8443/api?token=abc'), 'sub.example.com');
});

test('the quota line gives used of total and the expiry, and says when it has passed', () => {
  // Noon UTC, so the date is the same in every time zone the tests may run in.
  const noon = Date.UTC(2027, 0, 31, 12) / 1000;
  const GiB = 1024 ** 3;
  const cases = [
    [{ upload: GiB, download: 2 * GiB, total: 100 * GiB, expire: noon }, noon - 86400, '已用 3.0 GB / 共 100 GB，2027-01-31 到期'],
    [{ upload: 0, download: 512 }, noon, '已用 512 B'],
    [{ expire: noon }, noon + 86400, '已于 2027-01-31 到期'],
    [null, noon, ''],
    [{}, noon, ''],
  ];
  for (const [quota, now, expected] of cases)
    assert.equal(profile.quotaText(quota, now), expected, JSON.stringify(quota));
});
