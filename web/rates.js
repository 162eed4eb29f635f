// The last minute of traffic for the Home graph, one sample a second, and the session's totals.

export class RateHistory {
  constructor(seconds = 60) {
    this.seconds = seconds;
    this.up = [];
    this.down = [];
  }

  push(up, down) {
    this.up.push(Math.max(0, Number(up) || 0));
    this.down.push(Math.max(0, Number(down) || 0));
    if (this.up.length > this.seconds) {
      this.up.shift();
      this.down.shift();
    }
  }

  clear() {
    this.up = [];
    this.down = [];
  }

  // The top of the graph's scale: the largest sample rounded up to 1, 2 or 5 times a power of
  // ten of a binary unit (at least 1 KB/s), so the axis label is a round figure like "2.0 MB/s".
  scaleMax() {
    const peak = Math.max(1024, ...this.up, ...this.down);
    const unit = 1024 ** Math.floor(Math.log(peak) / Math.log(1024));
    const amount = peak / unit;
    const step = [1, 2, 5, 10, 20, 50, 100, 200, 500].find((candidate) => candidate >= amount) || 1024;
    return step * unit;
  }
}
