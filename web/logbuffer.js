// The live log kept by the page: the last `capacity` lines, oldest first.

export const LEVELS = ['debug', 'info', 'warning', 'error'];
export const LEVEL_LABELS = { debug: '调试', info: '信息', warning: '警告', error: '错误' };

// True when a line of level `type` passes a filter set to `level` (that level and above).
export function passesLevel(type, level) {
  const at = LEVELS.indexOf(type);
  const min = LEVELS.indexOf(level);
  return at >= 0 && at >= (min < 0 ? 0 : min);
}

export class LogBuffer {
  constructor(capacity = 1000) {
    this.capacity = capacity;
    this.lines = [];
    this.nextId = 1;
    this.dropped = 0; // lines pushed out at the front since the last clear
  }

  // Adds one {type, payload} from the stream; returns the stored line.
  push(message, time = new Date()) {
    const line = {
      id: this.nextId++,
      type: LEVELS.includes(message.type) ? message.type : 'info',
      text: typeof message.payload === 'string' ? message.payload : '',
      time,
    };
    this.lines.push(line);
    if (this.lines.length > this.capacity) {
      const extra = this.lines.length - this.capacity;
      this.lines.splice(0, extra);
      this.dropped += extra;
    }
    return line;
  }

  clear() {
    this.lines = [];
    this.dropped = 0;
  }

  // Keeps only lines at `level` or above (used when the filter is raised).
  keepLevel(level) {
    this.lines = this.lines.filter((line) => passesLevel(line.type, level));
  }
}
