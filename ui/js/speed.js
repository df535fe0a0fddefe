// The download speed text: the average since the installation started.

// `bytes` done, `elapsedMs` since the start. "812.40 KB/s", "1.25 MB/s".
export function formatSpeed(bytes, elapsedMs) {
  let speed = bytes / 1024 / (elapsedMs / 1000);
  let unit = 'KB/s';
  if (!Number.isFinite(speed)) speed = 0;
  if (speed > 1000) {
    speed /= 1024;
    unit = 'MB/s';
  }
  return `${speed.toFixed(2)} ${unit}`;
}
