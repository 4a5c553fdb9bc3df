// Draws the page's icon: a 32x28 dark terminal window with a light prompt
// sign in its upper left, encoded as a PNG without any image library.
import { deflateSync } from 'node:zlib';

const WIDTH = 32;
const HEIGHT = 28;

const FRAME = [0x5a, 0x5a, 0x5a, 255];
const TITLE_BAR = [0x70, 0x70, 0x70, 255];
const SCREEN = [0x2b, 0x2b, 0x2b, 255];
const PROMPT = [0xf1, 0xf1, 0xf0, 255];
const CLEAR = [0, 0, 0, 0];

// The prompt ">_": a chevron of 2x2 blocks and an underscore 2 pixels thick.
function isPrompt(x, y) {
  for (let i = 0; i < 4; i++) {
    const bx = 5 + 2 * i - (i === 3 ? 1 : 0);
    for (const by of [8 + i, 14 - i]) if (x >= bx && x <= bx + 1 && y >= by && y <= by + 1) return true;
  }
  return x >= 14 && x <= 21 && y >= 14 && y <= 15;
}

function pixel(x, y) {
  const corner = (x === 0 || x === WIDTH - 1) && (y === 0 || y === HEIGHT - 1);
  if (corner) return CLEAR;
  if (x === 0 || y === 0 || x === WIDTH - 1 || y === HEIGHT - 1) return FRAME;
  if (y < 5) return TITLE_BAR;
  if (isPrompt(x, y)) return PROMPT;
  return SCREEN;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// One PNG chunk: length, type, data and the CRC over type and data.
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// Encodes width x height RGBA pixels, pixel(x, y) -> [r, g, b, a], as PNG.
export function encodePng(width, height, pixel) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(height * (1 + width * 4));
  for (let y = 0; y < height; y++) {
    const row = y * (1 + width * 4);
    rows[row] = 0; // no filter
    for (let x = 0; x < width; x++) Buffer.from(pixel(x, y)).copy(rows, row + 1 + x * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Returns the icon as PNG bytes.
export function iconPng() {
  return encodePng(WIDTH, HEIGHT, pixel);
}

export function iconDataUrl() {
  return `data:image/png;base64,${iconPng().toString('base64')}`;
}
