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

const isHex = (c: number) => (c >= 0x30 && c <= 0x39) || (c >= 0x61 && c <= 0x66);

// Removes ZMODEM hex headers ("**", ZDLE, "B", 14 hex digits, CR, LF, XON)
// from bytes bound for the screen: the detector hands on the header that
// started a transfer with the text around it, and it is protocol, not text.
export function withoutHeaders(data: Uint8Array): Uint8Array {
  if (data.indexOf(0x18) < 0) return data;
  const out: number[] = [];
  for (let i = 0; i < data.length; ) {
    if (data[i] === 0x2a && data[i + 1] === 0x2a && data[i + 2] === 0x18 && data[i + 3] === 0x42) {
      let j = i + 4;
      while (j < i + 18 && isHex(data[j])) j++;
      if (data[j] === 0x0d) j++;
      if (data[j] === 0x0a || data[j] === 0x8a) j++;
      if (data[j] === 0x11) j++;
      i = j;
    } else {
      out.push(data[i++]);
    }
  }
  return Uint8Array.from(out);
}
