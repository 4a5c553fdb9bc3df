// A file a program prints with the inline-file escape (OSC 1337, as
// `File=name=<base64 name>;size=N;inline=0:<base64 content>` and BEL or
// ST), read as it arrives: the header, then the content decoded from
// base64 a piece at a time, within a bound on its size. `inline=1` is an
// image for the image add-on and is not read here. Kept free of the DOM.

// Files larger than this are not taken (the whole file is held in memory
// until it is saved).
export const DOWNLOAD_MAX_BYTES = 64 * 1024 * 1024;

const MAX_HEADER = 4096;
const MAX_NAME = 255;

export interface InlineFileHeader {
  name: string;
  // the announced size, if any
  size: number | undefined;
  inline: boolean;
}

// What a finished escape was: not a file this reader takes (no File=
// header, or an inline image), a file, or a file refused and why.
export type InlineFileResult =
  | { kind: 'not-mine' }
  | { kind: 'file'; name: string; data: Uint8Array }
  | { kind: 'refused'; name: string; why: string };

const BASE64 = new Int16Array(128).fill(-1);
'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'.split('').forEach((c, i) => (BASE64[c.charCodeAt(0)] = i));

function decodeBase64Text(text: string): Uint8Array | undefined {
  try {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  } catch {
    return undefined;
  }
}

// A name that is safe to offer: no directories, no control characters,
// not empty, not too long.
export function safeName(name: string): string {
  // eslint-disable-next-line no-control-regex
  const clean = name.replace(/[\u0000-\u001f\u007f/\\]/g, '_').replace(/^\.+/, '').slice(0, MAX_NAME);
  return clean || 'download';
}

// The header's "key=value;key=value" after "File=", or undefined when it
// is not a file's header.
export function parseHeader(text: string): InlineFileHeader | undefined {
  if (!text.startsWith('File=')) return undefined;
  const header: InlineFileHeader = { name: 'download', size: undefined, inline: false };
  for (const pair of text.slice(5).split(';')) {
    const eq = pair.indexOf('=');
    if (eq < 0) continue;
    const key = pair.slice(0, eq);
    const value = pair.slice(eq + 1);
    if (key === 'name') {
      const bytes = decodeBase64Text(value);
      if (bytes) header.name = safeName(new TextDecoder().decode(bytes));
    } else if (key === 'size' && /^\d{1,15}$/.test(value)) {
      header.size = Number(value);
    } else if (key === 'inline') {
      header.inline = value === '1';
    }
  }
  return header;
}

export class InlineFileReader {
  private state: 'header' | 'content' | 'skip' | 'refused' = 'header';
  private headerText = '';
  header: InlineFileHeader | undefined;
  private why = '';
  // the content decoded so far, in pieces, and its length
  private pieces: Uint8Array[] = [];
  private piece = new Uint8Array(65536);
  private used = 0;
  received = 0;
  // the base64 quartet being read
  private bits = 0;
  private count = 0;

  constructor(private max = DOWNLOAD_MAX_BYTES) {}

  // Takes the next code points of the escape's text.
  put(data: Uint32Array, start: number, end: number): void {
    let i = start;
    if (this.state === 'header') {
      for (; i < end; i++) {
        const c = data[i];
        if (c === 0x3a) break; // ':'
        if (this.headerText.length >= MAX_HEADER || c > 0x7e) {
          this.state = 'skip';
          return;
        }
        this.headerText += String.fromCharCode(c);
      }
      if (i === end) return;
      i++;
      this.header = parseHeader(this.headerText);
      const { header } = this;
      if (!header || header.inline) {
        this.state = 'skip';
        return;
      }
      if (header.size !== undefined && header.size > this.max) return this.refuse(`it is larger than ${this.max / 1048576} MiB`);
      this.state = 'content';
    }
    if (this.state === 'content') this.decode(data, i, end);
  }

  private refuse(why: string): void {
    this.state = 'refused';
    this.why = why;
    this.pieces = [];
  }

  private decode(data: Uint32Array, start: number, end: number): void {
    for (let i = start; i < end; i++) {
      const c = data[i];
      if (c === 0x3d || c === 0x0a || c === 0x0d || c === 0x20) continue; // padding and line breaks
      const v = c < 128 ? BASE64[c] : -1;
      if (v < 0) return this.refuse('its content is not base64');
      this.bits = (this.bits << 6) | v;
      if (++this.count === 4) {
        this.byte(this.bits >> 16);
        this.byte(this.bits >> 8);
        this.byte(this.bits);
        this.bits = this.count = 0;
      }
      if (this.received > this.max) return this.refuse(`it is larger than ${this.max / 1048576} MiB`);
    }
  }

  private byte(b: number): void {
    if (this.used === this.piece.length) {
      this.pieces.push(this.piece);
      this.piece = new Uint8Array(this.piece.length * 2);
      this.used = 0;
    }
    this.piece[this.used++] = b & 0xff;
    this.received++;
  }

  // The escape ended (success: with BEL or ST, not cut off).
  end(success: boolean): InlineFileResult {
    const name = this.header?.name ?? 'download';
    if (this.state === 'header' || this.state === 'skip') return { kind: 'not-mine' };
    if (this.state === 'refused') return { kind: 'refused', name, why: this.why };
    if (!success) return { kind: 'refused', name, why: 'it was cut off' };
    // the last two or three characters of unpadded base64
    if (this.count === 1) return { kind: 'refused', name, why: 'its content is not base64' };
    if (this.count === 2) this.byte(this.bits >> 4);
    if (this.count === 3) {
      this.byte(this.bits >> 10);
      this.byte(this.bits >> 2);
    }
    const size = this.header?.size;
    if (size !== undefined && size !== this.received) return { kind: 'refused', name, why: `${this.received} bytes arrived of the ${size} announced` };
    const data = new Uint8Array(this.received);
    let at = 0;
    for (const p of this.pieces) {
      data.set(p, at);
      at += p.length;
    }
    data.set(this.piece.subarray(0, this.used), at);
    this.pieces = [];
    return { kind: 'file', name, data };
  }
}
