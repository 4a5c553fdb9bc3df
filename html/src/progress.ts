// The text of a file transfer's progress line.

const UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB', 'PB'];

// A byte count in the largest binary unit that keeps it at least 1.
export function bytesHuman(bytes: number, precision = 1): string {
  if (bytes === 0) return '0';
  const i = Math.floor(Math.log(bytes) / Math.log(1024));
  return `${(bytes / Math.pow(1024, i)).toFixed(precision)} ${UNITS[i]}`;
}

// The line is ended by a carriage return, so each report overwrites the last.
export function progressText(name: string, offset: number, size: number): string {
  const percent = size > 0 ? ((offset * 100) / size).toFixed(2) : '100.00';
  return `${name} ${percent}% ${bytesHuman(offset, 2)}/${bytesHuman(size, 2)}\r`;
}
