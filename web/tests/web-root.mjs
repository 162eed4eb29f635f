// The page's modules as the app loads them: from the staged copy (VONELO_WEB_ROOT, set by CTest),
// where the vendored YAML library sits beside them.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const root = process.env.VONELO_WEB_ROOT;
if (!root || !existsSync(join(root, 'vendor', 'yaml', 'index.js')))
  throw new Error('VONELO_WEB_ROOT must name the staged page (build the vonelo-staged-web target first)');

export function pageModule(name) {
  return import(pathToFileURL(join(root, name)).href);
}

// app.html's own markup in a jsdom document, made the page's globals as the views expect them (they
// reach the document and animation frames through the global scope). Returns jsdom's window.
export async function pageDocument() {
  const { JSDOM } = await import('jsdom');
  const dom = new JSDOM(readFileSync(join(root, 'app.html'), 'utf8'), { pretendToBeVisual: true });
  const { window } = dom;
  Object.assign(globalThis, {
    window,
    document: window.document,
    Node: window.Node,
    requestAnimationFrame: window.requestAnimationFrame.bind(window),
    cancelAnimationFrame: window.cancelAnimationFrame.bind(window),
  });
  return window;
}

// The next animation frame of the page made by pageDocument.
export const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

// Scrolls `scroller` to `top` as a user would and waits for the frame that draws it.
export async function scrollTo(scroller, top) {
  scroller.scrollTop = top;
  scroller.dispatchEvent(new window.Event('scroll'));
  await nextFrame();
}
