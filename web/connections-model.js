// Rows of the Connections table from a GET /connections snapshot.

export function connectionRows(snapshot, now = Date.now()) {
  const list = snapshot && Array.isArray(snapshot.connections) ? snapshot.connections : [];
  return list.map((connection) => {
    const meta = connection.metadata || {};
    const port = meta.destinationPort && meta.destinationPort !== '0' ? `:${meta.destinationPort}` : '';
    const target = meta.host || meta.sniffHost || meta.destinationIP || '';
    const started = Date.parse(connection.start);
    const chains = Array.isArray(connection.chains) ? connection.chains : [];
    return {
      id: String(connection.id ?? ''),
      host: target ? `${target}${port}` : '（未知）',
      network: String(meta.network || '').toUpperCase(),
      process: meta.process || '',
      rule: connection.rulePayload ? `${connection.rule}(${connection.rulePayload})` : String(connection.rule || ''),
      // The core lists the chain from the outbound to the outer group; read it the other way.
      chain: chains.slice().reverse().join(' → '),
      upload: Number(connection.upload) || 0,
      download: Number(connection.download) || 0,
      duration: Number.isFinite(started) ? Math.max(0, now - started) : 0,
    };
  });
}

// A case-insensitive match on everything a row shows as text.
export function matchesFilter(row, filter) {
  const needle = String(filter || '').trim().toLowerCase();
  if (!needle)
    return true;
  return [row.host, row.network, row.process, row.rule, row.chain].some((field) => field.toLowerCase().includes(needle));
}

export function ruleMatches(rule, filter) {
  const needle = String(filter || '').trim().toLowerCase();
  if (!needle)
    return true;
  return [rule.type, rule.payload, rule.proxy].some((field) => String(field || '').toLowerCase().includes(needle));
}
