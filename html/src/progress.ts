// The text of a file transfer's progress line.

const UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB', 'PB'];

// A byte count in the largest binary unit that keeps it at least 1.
export function bytesHuman(bytes: number, precision = 1): string {
  if (bytes === 0) return '0';
  const i = Math.floor(Math.log(bytes) / Math.log(1024));
  return `${(bytes / Math.pow(1024, i)).toFixed(precision)} ${UNITS[i]}`;
}

// Each report starts at the left edge and erases what is left of the
// previous one, so a shorter line leaves no debris; rate is bytes per second.
export function progressText(name: string, offset: number, size: number, rate?: number): string {
  const percent = size > 0 ? ((offset * 100) / size).toFixed(2) : '100.00';
  const speed = rate === undefined ? '' : ` ${bytesHuman(Math.round(rate), 2)}/s`;
  return `\r${name} ${percent}% ${bytesHuman(offset, 2)}/${bytesHuman(size, 2)}${speed}\x1b[K`;
}
