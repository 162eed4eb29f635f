// Prints, for each configuration file, the top-level mapping as a YAML reader that honours merge keys
// (`<<: *anchor`) sees it: one JSON line per file, in the order of the files, {"config": {...}} or, for a
// file that does not parse or whose top level is not a mapping, {"error": "..."}.
// Usage: node effective-keys.mjs FILE...   Exit 0 when every file printed its mapping, 1 otherwise, 2 on a
// usage or installation problem.
import { readFileSync } from 'node:fs';

let parseDocument;
try {
  ({ parseDocument } = await import('yaml'));
} catch (error) {
  console.error(`effective-keys: ${error.message}\neffective-keys: run scripts/install-deps.sh to install it`);
  process.exit(2);
}

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error('usage: node effective-keys.mjs FILE...');
  process.exit(2);
}

let failures = 0;
for (const file of files) {
  const document = parseDocument(readFileSync(file, 'utf8'), { merge: true, uniqueKeys: true, prettyErrors: false });
  let line;
  if (document.errors.length > 0) {
    line = { error: document.errors.map((error) => error.message).join('; ') };
  } else {
    const config = document.toJS();
    line = config !== null && typeof config === 'object' && !Array.isArray(config)
      ? { config }
      : { error: 'top level is not a mapping' };
  }
  failures += 'error' in line ? 1 : 0;
  console.log(JSON.stringify(line));
}
process.exit(failures === 0 ? 0 : 1);
