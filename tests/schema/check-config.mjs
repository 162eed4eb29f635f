// Checks mihomo configuration files the way the core will read them: each must parse as YAML with unique
// keys, have a mapping at its top level, and satisfy the published configuration schema (meta-json-schema).
// Usage: node check-config.mjs FILE...   Exit 0 when every file passes, 1 when any fails, 2 on a usage or
// installation problem. One line per file on stdout.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
let Ajv, parseDocument, schema;
try {
  ({ default: Ajv } = await import('ajv'));
  ({ parseDocument } = await import('yaml'));
  schema = JSON.parse(
    readFileSync(join(here, 'node_modules/meta-json-schema/schemas/meta-json-schema.json'), 'utf8'));
} catch (error) {
  console.error(`check-config: ${error.message}\ncheck-config: run scripts/install-deps.sh to install the checker`);
  process.exit(2);
}

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error('usage: node check-config.mjs FILE...');
  process.exit(2);
}

// The schema uses formats and keywords ajv does not know; non-strict mode ignores those instead of failing.
const validate = new Ajv({ strict: false, allErrors: true }).compile(schema);

let failures = 0;
for (const file of files) {
  const problems = [];
  const document = parseDocument(readFileSync(file, 'utf8'), { uniqueKeys: true, prettyErrors: false });
  problems.push(...document.errors.map((error) => `yaml: ${error.message}`));
  if (problems.length === 0) {
    const config = document.toJS();
    if (config === null || typeof config !== 'object' || Array.isArray(config)) {
      problems.push('top level is not a mapping');
    } else if (!validate(config)) {
      problems.push(...validate.errors.map((error) => `schema: ${error.instancePath || '/'} ${error.message}`));
    }
  }
  if (problems.length === 0) {
    console.log(`valid ${file}`);
  } else {
    failures += 1;
    console.log(`invalid ${file}`);
    for (const problem of problems) {
      console.log(`  ${problem}`);
    }
  }
}
console.log(`${files.length - failures} valid, ${failures} invalid`);
process.exit(failures === 0 ? 0 : 1);
