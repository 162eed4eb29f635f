// The page's modules as the app loads them: from the staged copy (VONELO_WEB_ROOT, set by CTest),
// where the vendored YAML library sits beside them.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const root = process.env.VONELO_WEB_ROOT;
if (!root || !existsSync(join(root, 'vendor', 'yaml', 'index.js')))
  throw new Error('VONELO_WEB_ROOT must name the staged page (build the vonelo-staged-web target first)');

export function pageModule(name) {
  return import(pathToFileURL(join(root, name)).href);
}
