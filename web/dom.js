// Small DOM helpers: the page builds its few dynamic parts with these instead of a view
// library (no templates to compile, nothing that needs 'unsafe-eval' or inline styles).

export function $(id) {
  return document.getElementById(id);
}

// el('button', {class: 'x', type: 'button', onclick: f, dataset: {name}}, child, 'text', ...)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false)
      continue;
    if (key === 'class')
      node.className = value;
    else if (key === 'dataset')
      Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function')
      node.addEventListener(key.slice(2), value);
    else if (key === 'text')
      node.textContent = value;
    else if (value === true)
      node.setAttribute(key, '');
    else
      node.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false)
      continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// A short message at the bottom of the window that fades after a while; for results of actions
// that have no place of their own (a failed selection, a closed connection).
let noticeTimer = 0;
export function notify(text, tone = 'info') {
  const box = $('notice');
  if (!box)
    return;
  box.textContent = text;
  box.dataset.tone = tone;
  box.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    box.hidden = true;
  }, 5000);
}
