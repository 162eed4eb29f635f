// The user's choices of proxy mode and group members, remembered per profile and applied again
// when a core comes up: each start runs the profile's own mode and each group's first member
// (or what the core's cache kept), and a profile save or a reconnect would otherwise undo them.
// A profile is known by its groups' names as the core lists them; a mode chosen while no core
// runs waits for the next start.

const STORE_KEY = 'vonelo.choices';
// Profiles kept at most; the least recently used ones go first.
const MAX_PROFILES = 20;
const MODES = ['rule', 'global', 'direct'];
const SELECTABLE = new Set(['Selector', 'URLTest', 'Fallback']);

// The key of the profile a core runs, from its GET /proxies answer; '' when it has no group.
export function profileKey(proxies) {
  const all = proxies && typeof proxies === 'object' ? proxies : {};
  const names = Object.keys(all)
    .filter((name) => name !== 'GLOBAL' && all[name] && SELECTABLE.has(all[name].type))
    .sort();
  return names.length > 0 ? JSON.stringify(names) : '';
}

// What to ask the core for, so it runs `record`'s choices: {mode, selections: [[group, member]]}
// with only what differs from what it runs and what the profile still has.
export function choicesToApply(record, proxies, currentMode, pendingMode = null) {
  const all = proxies && typeof proxies === 'object' ? proxies : {};
  const wanted = MODES.includes(pendingMode) ? pendingMode : record && record.mode;
  const mode = MODES.includes(wanted) && wanted !== currentMode ? wanted : null;
  const selections = [];
  const chosen = record && record.selections && typeof record.selections === 'object' ? record.selections : {};
  for (const [group, member] of Object.entries(chosen)) {
    const proxy = all[group];
    if (!proxy || !SELECTABLE.has(proxy.type) || typeof member !== 'string')
      continue;
    if (!Array.isArray(proxy.all) || !proxy.all.includes(member) || proxy.now === member)
      continue;
    selections.push([group, member]);
  }
  return { mode, selections };
}

// The remembered choices in a Storage (the page's localStorage); a storage that fails (full, or
// refused) costs the memory, never the choice itself.
export class ChoiceStore {
  constructor(storage) {
    this.storage = storage;
    this.pendingMode = null;
  }

  read() {
    try {
      const parsed = JSON.parse(this.storage.getItem(STORE_KEY) || '{}');
      return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }

  write(all) {
    const keys = Object.keys(all).sort((a, b) => (Number(all[b].used) || 0) - (Number(all[a].used) || 0));
    for (const key of keys.slice(MAX_PROFILES))
      delete all[key];
    try {
      this.storage.setItem(STORE_KEY, JSON.stringify(all));
    } catch {
      // Remembered for this page's life only.
    }
  }

  record(key) {
    const found = key ? this.read()[key] : null;
    return found && typeof found === 'object' ? found : { selections: {} };
  }

  update(key, change) {
    if (!key)
      return;
    const all = this.read();
    const record = all[key] && typeof all[key] === 'object' ? all[key] : {};
    if (!record.selections || typeof record.selections !== 'object')
      record.selections = {};
    change(record);
    // An order of use, not a time: two changes in one millisecond stay in order.
    record.used = 1 + Math.max(0, ...Object.values(all).map((other) => Number(other && other.used) || 0));
    all[key] = record;
    this.write(all);
  }

  rememberMode(key, mode) {
    if (MODES.includes(mode))
      this.update(key, (record) => {
        record.mode = mode;
      });
  }

  rememberSelection(key, group, member) {
    this.update(key, (record) => {
      record.selections[group] = member;
    });
  }
}
