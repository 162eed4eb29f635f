import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';

// Every rule of the page's style sheet that sets both a text colour and a plain background is read
// in both themes, its custom properties resolved, and held to WCAG AA for normal text (4.5:1): the
// page's labels are small, so no rule may count on large-text leniency.
const css = await readFile(join(process.env.VONELO_WEB_ROOT, 'app.css'), 'utf8');

function luminance(hex) {
  let digits = hex.slice(1);
  if (digits.length === 3)
    digits = [...digits].map((c) => c + c).join('');
  const channel = (i) => {
    const c = parseInt(digits.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(2) + 0.0722 * channel(4);
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

function properties(block) {
  const out = {};
  for (const m of block.matchAll(/(--[\w-]+):\s*(#[0-9a-fA-F]{3,6})\s*;/g))
    out[m[1]] = m[2];
  return out;
}

const [lightPart, darkPart] = css.split('@media (prefers-color-scheme: dark)');
const light = properties(lightPart.slice(0, lightPart.indexOf('}')));
const dark = { ...light, ...properties(darkPart.slice(0, darkPart.indexOf('}'))) };

const value = String.raw`(var\((--[\w-]+)\)|#[0-9a-fA-F]{3,6})\s*;`;
const backgroundOf = new RegExp(String.raw`background(?:-color)?:\s*` + value);
const colourOf = new RegExp(String.raw`(?<![-\w])color:\s*` + value);

function pairs() {
  const out = [];
  for (const m of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const background = m[2].match(backgroundOf);
    const colour = m[2].match(colourOf);
    if (background && colour)
      out.push({ selector: m[1].trim(), background, colour });
  }
  return out;
}

test('the contrast measure gives the known extremes', () => {
  assert.equal(contrast('#000', '#fff'), 21);
  assert.equal(contrast('#777777', '#777777'), 1);
});

test('text on every coloured background reads at 4.5:1 or better, light and dark', () => {
  const found = pairs();
  assert.ok(found.length >= 10, `only ${found.length} rules with a colour on a background were found`);
  const weak = [];
  for (const [theme, props] of [['light', light], ['dark', dark]]) {
    const resolve = (m) => (m[2] ? props[m[2]] : m[1]);
    for (const { selector, background, colour } of found) {
      const fill = resolve(background);
      const ink = resolve(colour);
      assert.ok(fill && ink, `${selector}: ${background[0]} / ${colour[0]} do not resolve in ${theme}`);
      const ratio = contrast(ink, fill);
      if (ratio < 4.5)
        weak.push(`${theme} ${selector}: ${ink} on ${fill} is ${ratio.toFixed(2)}:1`);
    }
  }
  assert.deepEqual(weak, []);
});
