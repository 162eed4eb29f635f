// The proxy groups as the Proxies section lists them, from GET /proxies.

export const GROUP_TYPES = new Set(['Selector', 'URLTest', 'Fallback', 'LoadBalance', 'Relay']);
const SELECTABLE = new Set(['Selector', 'URLTest', 'Fallback']);

const TYPE_LABELS = {
  Selector: '手动选择',
  URLTest: '自动测速',
  Fallback: '故障转移',
  LoadBalance: '负载均衡',
  Relay: '链式代理',
  Direct: '直连',
  Reject: '拒绝',
  RejectDrop: '丢弃',
  Compatible: '直连（无节点）',
  Pass: '跳过',
};

export function typeLabel(type) {
  return TYPE_LABELS[type] || String(type || '');
}

// Groups in the order of the profile: GLOBAL lists the config's groups in file order, which is
// what the user wrote; the core's map itself is sorted by name. GLOBAL comes first, and only in
// global mode (in rule and direct mode its choice carries no traffic). Hidden groups are left out.
export function buildGroups(proxies, mode) {
  const all = proxies && typeof proxies === 'object' ? proxies : {};
  const isGroup = (name) => all[name] && GROUP_TYPES.has(all[name].type);
  const order = [];
  const seen = new Set(['GLOBAL']);
  const global = all.GLOBAL;
  if (global && Array.isArray(global.all)) {
    for (const name of global.all) {
      if (isGroup(name) && !seen.has(name)) {
        seen.add(name);
        order.push(name);
      }
    }
  }
  for (const name of Object.keys(all).sort()) {
    if (isGroup(name) && !seen.has(name)) {
      seen.add(name);
      order.push(name);
    }
  }
  const groups = order.filter((name) => !all[name].hidden).map((name) => groupOf(all[name], name));
  if (mode === 'global' && global)
    groups.unshift(groupOf(global, 'GLOBAL'));
  return groups;
}

function groupOf(proxy, name) {
  return {
    name,
    type: proxy.type,
    now: typeof proxy.now === 'string' ? proxy.now : '',
    members: Array.isArray(proxy.all) ? proxy.all.slice() : [],
    selectable: SELECTABLE.has(proxy.type),
    // A group whose members are all gone shows COMPATIBLE, which goes out directly.
    empty: Array.isArray(proxy.all) && proxy.all.length === 1 && proxy.all[0] === 'COMPATIBLE',
  };
}

// The last latency the core recorded for a proxy: {delay} (0 = the test failed), or null.
export function lastDelay(proxy) {
  const history = proxy && Array.isArray(proxy.history) ? proxy.history : [];
  if (history.length === 0)
    return null;
  const delay = Number(history[history.length - 1].delay);
  return delay > 0 ? { delay } : { failure: 'error' };
}

// The outcome of one group test: GET /group/{name}/delay answers only the members that
// answered, so every other member timed out.
export function groupTestResults(members, answer) {
  const results = new Map();
  const measured = answer && typeof answer === 'object' ? answer : {};
  for (const member of members) {
    const delay = Number(measured[member]);
    results.set(member, delay > 0 ? { delay } : { failure: 'timeout' });
  }
  return results;
}
