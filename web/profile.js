// The profile the page hands to the app: checked as YAML here first, so a typo is shown at its
// line instead of surfacing later as a core that will not start; and the profile made from a
// subscription address, which the core downloads itself (the page cannot: it is a file:// page
// without CORS towards the subscription's server).

import { formatBytes } from './format.js';

const YAML_MODULE = './vendor/yaml/index.js';
let yamlModule = null;

// The YAML library is loaded on first use: the page's first paint does not wait for it, and a
// missing copy breaks only the profile check, never the connect switch.
export async function loadYaml() {
  if (!yamlModule)
    yamlModule = await import(YAML_MODULE);
  return yamlModule;
}

const YAML_PROBLEMS = {
  BAD_INDENT: '缩进不正确',
  TAB_AS_INDENT: '不能用 Tab 缩进，请改用空格',
  DUPLICATE_KEY: '同一层级出现了重复的键',
  MISSING_CHAR: '缺少必要的符号（冒号、- 或引号），或缩进不对',
  MULTILINE_IMPLICIT_KEY: '键不能跨行，可能少了冒号或缩进不对',
  BLOCK_AS_IMPLICIT_KEY: '键的写法不正确，可能少了冒号',
  UNEXPECTED_TOKEN: '出现了不该在这里的符号',
  BAD_SCALAR_START: '这个值不能以这个符号开头，请加上引号',
  BAD_DQ_ESCAPE: '双引号内的转义写法不正确',
  BAD_ALIAS: '引用（*别名）写法不正确',
  BLOCK_IN_FLOW: '方括号或花括号内不能换行写成块',
  MULTIPLE_DOCS: '只能包含一份配置（不能有多个 --- 分隔的文档）',
  KEY_OVER_1024_CHARS: '键太长',
  BAD_DIRECTIVE: '指令写法不正确',
};

// Result of checking a profile text:
//   {ok: true, value, warning}                value is the parsed top-level mapping
//   {ok: false, message, line, column, excerpt}  line and column from 1 (0 when not tied to a line)
export async function checkProfile(text) {
  const source = String(text ?? '');
  if (source.trim() === '')
    return problem('配置内容为空');
  const YAML = await loadYaml();
  const lines = new YAML.LineCounter();
  const doc = YAML.parseDocument(source, { uniqueKeys: true, prettyErrors: true, lineCounter: lines });
  if (doc.errors.length > 0) {
    const error = doc.errors[0];
    const at = error.pos ? error.pos[0] : 0;
    // The parser notices a missing closing quote or bracket only where the text ends; the user
    // needs the line where it was opened.
    const opened = unclosedStart(YAML, source);
    if (opened !== null && opened < at) {
      const pos = lines.linePos(opened);
      return problem('YAML 格式错误：这里开始的引号或括号没有闭合', source, pos.line, pos.col);
    }
    const pos = error.linePos && error.linePos[0] ? error.linePos[0] : lines.linePos(at);
    return problem(`YAML 格式错误：${YAML_PROBLEMS[error.code] || '无法解析这一处'}`, source, pos.line, pos.col);
  }
  const value = doc.toJS({ maxAliasCount: 1000 });
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    const first = source.trim().split(/\s+/)[0];
    if (/^https?:\/\//i.test(first))
      return problem('这是一个网址，不是配置内容。订阅地址请填到“订阅地址”一栏', source, 1, 1);
    return problem('这不是代理配置：配置应由 proxies:、proxy-groups:、rules: 等键组成', source, 1, 1);
  }
  for (const key of ['proxies', 'proxy-groups', 'rules']) {
    if (key in value && value[key] !== null && !Array.isArray(value[key])) {
      const pos = keyPosition(doc, lines, key);
      return problem(`“${key}”应当是一个列表（每项以 - 开头）`, source, pos.line, pos.col);
    }
  }
  if ('proxy-providers' in value && value['proxy-providers'] !== null &&
      (typeof value['proxy-providers'] !== 'object' || Array.isArray(value['proxy-providers']))) {
    const pos = keyPosition(doc, lines, 'proxy-providers');
    return problem('“proxy-providers”应当是名称到订阅设置的映射', source, pos.line, pos.col);
  }
  const hasProxies = Array.isArray(value.proxies) && value.proxies.length > 0;
  const providers = value['proxy-providers'];
  const hasProviders = providers && typeof providers === 'object' && Object.keys(providers).length > 0;
  // Valid for the core (everything goes out directly), so it is stored, with a word to the user.
  const warning = hasProxies || hasProviders ? '' : '配置里没有任何节点（proxies: 或 proxy-providers:），流量将直接连接';
  return { ok: true, value, warning };
}

// The offset of the first quoted scalar or flow collection that is never closed, or null.
function unclosedStart(YAML, source) {
  let first = null;
  const note = (offset) => {
    if (first === null || offset < first)
      first = offset;
  };
  const walk = (node) => {
    if (!node || typeof node !== 'object')
      return;
    if (Array.isArray(node)) {
      node.forEach(walk);
      return;
    }
    if (node.type === 'double-quoted-scalar' || node.type === 'single-quoted-scalar') {
      const quote = node.type === 'double-quoted-scalar' ? '"' : "'";
      if (node.source.length < 2 || !node.source.endsWith(quote))
        note(node.offset);
    } else if (node.type === 'flow-collection') {
      const close = node.start && node.start.source === '{' ? '}' : ']';
      if (!(node.end || []).some((token) => token.source === close))
        note(node.offset);
    }
    for (const [key, value] of Object.entries(node)) {
      if (key !== 'source' && value && typeof value === 'object')
        walk(value);
    }
  };
  for (const token of new YAML.Parser().parse(source))
    walk(token);
  return first;
}

function keyPosition(doc, lines, name) {
  const pair = doc.contents && doc.contents.items
    ? doc.contents.items.find((item) => item.key && item.key.value === name)
    : null;
  const offset = pair && pair.key && pair.key.range ? pair.key.range[0] : 0;
  return lines.linePos(offset);
}

function problem(message, source = '', line = 0, column = 0) {
  let excerpt = '';
  if (line > 0) {
    const all = source.split(/\r?\n/);
    excerpt = all[line - 1] ?? '';
  }
  return { ok: false, message, line, column, excerpt };
}

// The address of a subscription as the core will fetch it, or null with a reason.
export function checkSubscriptionUrl(text) {
  const raw = String(text ?? '').trim();
  if (raw === '')
    return { ok: false, message: '请输入订阅地址' };
  if (/\s/.test(raw))
    return { ok: false, message: '订阅地址里不能有空格或换行' };
  let url;
  try {
    url = new URL(raw);
  } catch {
    return { ok: false, message: '这不是一个完整的网址（应以 https:// 开头）' };
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:')
    return { ok: false, message: '订阅地址必须以 https:// 或 http:// 开头' };
  if (!url.hostname)
    return { ok: false, message: '订阅地址缺少服务器名' };
  return { ok: true, url: raw };
}

export const SUBSCRIPTION_PROVIDER = '订阅';

// The home tab's warning about subscriptions that brought no proxies. The one made from a
// subscription address is simply "订阅" (its name would read "订阅「订阅」"); others are named.
export function emptyProvidersWarning(names) {
  const subject = names.every((name) => name === SUBSCRIPTION_PROVIDER)
    ? '订阅'
    : `订阅${names.map((name) => `「${name}」`).join('、')}`;
  return `${subject}没有取到任何节点，使用它的策略组现在直接连接，流量没有经过代理。` +
    '请检查订阅地址，或在“配置”页更新订阅。';
}
export const SELECT_GROUP = '节点选择';
export const AUTO_GROUP = '自动选择';
const TEST_URL = 'https://www.gstatic.com/generate_204';

// The profile for a subscription address: a proxy provider the core downloads (and refreshes
// hourly), a group to choose from it, an automatic group, and rules that keep private networks
// direct and send the rest through the choice. The controller, ports, TUN and DNS are left out:
// the app adds its own. No rule needs geodata, which the core would otherwise try to download.
export async function subscriptionProfile(text) {
  const checked = checkSubscriptionUrl(text);
  if (!checked.ok)
    return checked;
  const YAML = await loadYaml();
  const profile = {
    mode: 'rule',
    'log-level': 'info',
    'proxy-providers': {
      [SUBSCRIPTION_PROVIDER]: {
        type: 'http',
        url: checked.url,
        interval: 3600,
        'health-check': { enable: true, url: TEST_URL, interval: 300 },
      },
    },
    'proxy-groups': [
      { name: SELECT_GROUP, type: 'select', proxies: [AUTO_GROUP, 'DIRECT'], use: [SUBSCRIPTION_PROVIDER] },
      { name: AUTO_GROUP, type: 'url-test', use: [SUBSCRIPTION_PROVIDER], url: TEST_URL, interval: 300 },
    ],
    rules: [
      'IP-CIDR,127.0.0.0/8,DIRECT,no-resolve',
      'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve',
      'IP-CIDR,172.16.0.0/12,DIRECT,no-resolve',
      'IP-CIDR,192.168.0.0/16,DIRECT,no-resolve',
      'IP-CIDR6,fe80::/10,DIRECT,no-resolve',
      `MATCH,${SELECT_GROUP}`,
    ],
  };
  return { ok: true, text: YAML.stringify(profile, { lineWidth: 0 }) };
}

// The downloaded providers that hold no proxy, from GET /providers/proxies. Such a provider's
// groups fall back to COMPATIBLE, which sends traffic out directly: the user must know.
export function emptyProviders(body) {
  const providers = body && body.providers && typeof body.providers === 'object' ? body.providers : {};
  return Object.entries(providers)
    .filter(([, provider]) => provider && (provider.vehicleType === 'HTTP' || provider.vehicleType === 'File'))
    .filter(([, provider]) => !Array.isArray(provider.proxies) || provider.proxies.length === 0)
    .map(([name]) => name)
    .sort();
}

// The providers the user set up (not the core's internal Compatible ones), for the list.
export function realProviders(body) {
  const providers = body && body.providers && typeof body.providers === 'object' ? body.providers : {};
  return Object.entries(providers)
    .filter(([, provider]) => provider && ['HTTP', 'File', 'Inline'].includes(provider.vehicleType))
    .map(([name, provider]) => ({
      name,
      vehicleType: provider.vehicleType,
      count: Array.isArray(provider.proxies) ? provider.proxies.length : 0,
      updatedAt: provider.updatedAt && !String(provider.updatedAt).startsWith('0001-') ? provider.updatedAt : '',
      info: provider.subscriptionInfo || null,
    }))
    .sort((a, b) => a.name.localeCompare(b.name));
}

// What the user pasted or a provider's site handed over as a subscription to import: an http(s)
// address, or a one-click link clash://install-config?url=…&name=…. Null for anything else (a
// profile's text among them).
export function subscriptionToImport(text) {
  const raw = String(text ?? '').trim();
  if (raw === '' || /\s/.test(raw))
    return null;
  if (/^clash:\/\/install-config\/?\?/i.test(raw)) {
    let params;
    try {
      params = new URLSearchParams(raw.slice(raw.indexOf('?') + 1));
    } catch {
      return null;
    }
    const checked = checkSubscriptionUrl(params.get('url') ?? '');
    if (!checked.ok)
      return null;
    return { url: checked.url, name: (params.get('name') ?? '').trim().slice(0, 64) };
  }
  const checked = checkSubscriptionUrl(raw);
  return checked.ok ? { url: checked.url, name: '' } : null;
}

// The host an address names, for asking the user before importing it (the rest may hold a token).
export function addressHost(url) {
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
}

// A date as the page shows one: 2027-01-31, in local time.
export function dateText(seconds) {
  const date = new Date(seconds * 1000);
  if (Number.isNaN(date.getTime()))
    return '';
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// The quota line of a profile from its provider's Subscription-Userinfo, '' when it sent none.
export function quotaText(quota, nowSeconds = Date.now() / 1000) {
  if (!quota || typeof quota !== 'object')
    return '';
  const parts = [];
  const hasUsage = Number.isFinite(quota.upload) || Number.isFinite(quota.download);
  const used = (Number(quota.upload) || 0) + (Number(quota.download) || 0);
  if (Number.isFinite(quota.total) && quota.total > 0)
    parts.push(`已用 ${formatBytes(used)} / 共 ${formatBytes(quota.total)}`);
  else if (hasUsage)
    parts.push(`已用 ${formatBytes(used)}`);
  if (Number.isFinite(quota.expire) && quota.expire > 0) {
    const day = dateText(quota.expire);
    parts.push(quota.expire < nowSeconds ? `已于 ${day} 到期` : `${day} 到期`);
  }
  return parts.join('，');
}

// Where a stored profile came from, as its list entry says it.
export function profileSourceText(profile) {
  if (profile.source === 'address')
    return profile.host ? `订阅（${profile.host}）` : '订阅';
  return profile.source === 'file' ? '从文件导入' : '粘贴的配置';
}
