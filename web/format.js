// How numbers read on the page: byte counts and rates in binary units, durations in Chinese
// units, latencies as milliseconds with a colour class.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// 1536 -> "1.5 KB". One decimal below 100 of a unit, none above, so a column of figures stays
// narrow and does not jitter between one and two decimals.
export function formatBytes(bytes) {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value < 0)
    value = 0;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0)
    return `${Math.round(value)} B`;
  const digits = value < 100 ? 1 : 0;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

export function formatRate(bytesPerSecond) {
  return `${formatBytes(bytesPerSecond)}/s`;
}

// 3_725_000 -> "1 时 02 分", 65_000 -> "1 分 05 秒". Only the two largest units: a connection's
// age needs no more precision than that.
export function formatDuration(milliseconds) {
  let seconds = Math.floor(Number(milliseconds) / 1000);
  if (!Number.isFinite(seconds) || seconds < 0)
    seconds = 0;
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const secs = seconds % 60;
  const two = (n) => String(n).padStart(2, '0');
  if (days > 0)
    return `${days} 天 ${two(hours)} 时`;
  if (hours > 0)
    return `${hours} 时 ${two(minutes)} 分`;
  if (minutes > 0)
    return `${minutes} 分 ${two(secs)} 秒`;
  return `${secs} 秒`;
}

// A latency result as the badge shows it. `result` is {delay} for a measured value, or
// {failure: 'timeout' | 'error'}; a delay of 0 in the core's history means the test failed.
export function describeDelay(result) {
  if (!result)
    return { text: '测速', tone: 'none' };
  if (result.testing)
    return { text: '测速中', tone: 'testing' };
  if (result.failure === 'timeout')
    return { text: '超时', tone: 'bad' };
  if (result.failure || !(result.delay > 0))
    return { text: '失败', tone: 'bad' };
  const delay = Math.round(result.delay);
  const tone = delay < 300 ? 'good' : delay < 800 ? 'fair' : 'slow';
  return { text: `${delay} ms`, tone };
}

// The time of day of a log line as HH:MM:SS in local time.
export function clockTime(date) {
  const two = (n) => String(n).padStart(2, '0');
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}
