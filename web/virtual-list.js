// A long keyed list drawn a window at a time: only the items on screen, plus a margin above and
// below, have elements; two spacers stand in for the rest, so the scroll height is the whole
// list's and the scroll bar tells the truth. Elements are kept by key while their item stays in
// the window, and reused for other items when it leaves, so a refresh or a scroll touches only
// what changed (update() is expected to compare before it writes).
//
// Rows are taken to be of one height, measured from the first drawn row (the fallback is used
// until the page has laid one out).
//
// With `columns` the body is a CSS grid and a row holds several items: the window is a range of
// rows, the number per row is read from the grid's laid-out columns (`columns` itself until the
// page has laid the grid out), a row's height is an item's plus the grid's row gap, and the
// spacers span every column.

export class VirtualList {
  // body: the element the rows go into (a <tbody>, an <ol>); scroller: the element that scrolls
  // (body itself, or an ancestor with body anywhere below its top); key(item) -> string; create() ->
  // record with a `node`; update(record, item) fills it; spacer() -> an element whose style.height is
  // set, or {node, sized} when the height goes on an element inside it. With `spacersOutside` the
  // spacers go just before and after body (a <tbody> each side of the rows' own), so body holds
  // nothing but rows. `columns`: items per row when the body is a grid, before it is laid out.
  constructor({ body, scroller, key, create, update, spacer, spacersOutside = false, rowHeight = 40, margin = 8, columns = 0 }) {
    this.body = body;
    this.scroller = scroller;
    this.key = key;
    this.create = create;
    this.update = update;
    this.rowHeight = rowHeight;
    this.margin = margin;
    this.items = [];
    this.records = new Map(); // key -> record of an item in the window
    this.pool = []; // records out of the window, waiting to be reused
    this.measured = false;
    this.grid = columns > 0;
    this.fallbackColumns = Math.max(1, columns);
    this.perRow = this.grid ? this.fallbackColumns : 1;
    // Reading the grid's tracks makes the engine lay the page out there and then: done once it is laid
    // out and again after the window changes size, not on every frame of a scroll.
    this.columnsKnown = false;
    this.gap = 0; // the grid's row gap, which each spacer adds below itself too
    this.first = 0;
    this.last = 0;
    const made = () => {
      const out = spacer();
      const made = out.node ? out : { node: out, sized: out };
      if (this.grid)
        made.node.style.gridColumn = '1 / -1';
      return made;
    };
    this.top = made();
    this.bottom = made();
    if (spacersOutside) {
      this.body.replaceChildren();
      this.body.before(this.top.node);
      this.body.after(this.bottom.node);
    } else {
      this.body.replaceChildren(this.top.node, this.bottom.node);
    }
    this.outside = spacersOutside;
    this.topPixels = 0;
    this.frame = 0;
    this.onResize = () => {
      this.columnsKnown = false;
      this.onScroll();
    };
    // The grid's width also changes without the window's (a scroll bar that comes or goes): where the
    // engine can tell, a change of the grid's own width counts as a resize.
    this.width = -1;
    this.observer = this.grid && typeof ResizeObserver === 'function'
      ? new ResizeObserver((entries) => {
        const width = entries[entries.length - 1].contentRect.width;
        if (width !== this.width) {
          this.width = width;
          this.onResize();
        }
      })
      : null;
    this.onScroll = () => {
      if (this.frame)
        return;
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        this.draw();
      });
    };
  }

  // Follows the scroller (and the window's size) until detach().
  attach() {
    this.scroller.addEventListener('scroll', this.onScroll, { passive: true });
    window.addEventListener('resize', this.onResize);
    this.observer?.observe(this.body);
  }

  detach() {
    this.scroller.removeEventListener('scroll', this.onScroll);
    window.removeEventListener('resize', this.onResize);
    this.observer?.disconnect();
    cancelAnimationFrame(this.frame);
    this.frame = 0;
  }

  setItems(items) {
    this.items = items;
    this.draw();
  }

  clear() {
    this.setItems([]);
    this.pool.length = 0;
  }

  // The range of items that should have elements now: those between the scroller's visible top
  // and bottom, measured from the body's own top, widened by the margin.
  window() {
    const count = Math.ceil(this.items.length / this.perRow); // rows
    const viewport = this.scroller.clientHeight || 0;
    // The scroller may be the list itself (a scrolling <ol>) or an ancestor it scrolls with.
    const offset = this.body === this.scroller
      ? this.scroller.scrollTop
      : this.scroller.getBoundingClientRect().top - this.body.getBoundingClientRect().top
        + (this.outside ? this.topPixels : 0); // body then starts below the top spacer
    // A list that just got shorter may still be scrolled past its end until the page clamps it.
    const top = Math.min(Math.max(0, offset), Math.max(0, count * this.rowHeight - viewport));
    const first = Math.max(0, Math.floor(top / this.rowHeight) - this.margin);
    const last = Math.min(count, Math.ceil((top + viewport) / this.rowHeight) + this.margin);
    return { first, last: Math.max(first, last) };
  }

  // Items per row as the grid is laid out now: its resolved column tracks ("212px 212px"), or 0 while
  // it has none (not laid out yet, or hidden).
  columnsNow() {
    const tracks = window.getComputedStyle(this.body).gridTemplateColumns || '';
    const laidOut = /^\d[\d.]*px( \d[\d.]*px)*$/.test(tracks.trim());
    return laidOut ? tracks.trim().split(' ').length : 0;
  }

  draw() {
    if (this.grid && !this.columnsKnown) {
      const columns = this.columnsNow();
      this.columnsKnown = columns > 0;
      this.perRow = columns || this.fallbackColumns;
    }
    const rows = this.window();
    const first = rows.first * this.perRow;
    const last = Math.min(this.items.length, rows.last * this.perRow);
    const wanted = new Set();
    for (let index = first; index < last; index++)
      wanted.add(this.key(this.items[index]));
    for (const [key, record] of this.records) {
      if (!wanted.has(key)) {
        record.node.remove();
        this.records.delete(key);
        this.pool.push(record);
      }
    }
    let previous = this.outside ? null : this.top.node;
    for (let index = first; index < last; index++) {
      const item = this.items[index];
      const key = this.key(item);
      let record = this.records.get(key);
      if (!record) {
        record = this.pool.pop() || this.create();
        this.records.set(key, record);
      }
      this.update(record, item);
      const next = previous ? previous.nextSibling : this.body.firstChild;
      if (next !== record.node)
        this.body.insertBefore(record.node, next);
      previous = record.node;
    }
    // A few spare rows are plenty for the next scroll; more would only hold memory.
    this.pool.length = Math.min(this.pool.length, 2 * this.margin);
    this.first = first;
    this.last = last;
    this.topPixels = rows.first * this.rowHeight;
    const rowCount = Math.ceil(this.items.length / this.perRow);
    setHeight(this.top, this.spacerPixels(rows.first));
    setHeight(this.bottom, this.spacerPixels(rowCount - rows.last));
    if (!this.measured && last > first) {
      const height = this.records.get(this.key(this.items[first])).node.offsetHeight;
      if (height > 0) {
        this.measured = true;
        if (this.grid)
          this.gap = parseFloat(window.getComputedStyle(this.body).rowGap) || 0;
        if (height + this.gap !== this.rowHeight) {
          this.rowHeight = height + this.gap;
          this.draw();
        }
      }
    }
  }

  // The height standing in for `rows` rows; in a grid the spacer's own gap makes up the rest.
  spacerPixels(rows) {
    return rows > 0 ? rows * this.rowHeight - this.gap : 0;
  }
}

function setHeight({ node, sized }, pixels) {
  const height = `${pixels}px`;
  if (sized.style.height !== height)
    sized.style.height = height;
  const hidden = pixels === 0;
  if (node.hidden !== hidden)
    node.hidden = hidden;
}
