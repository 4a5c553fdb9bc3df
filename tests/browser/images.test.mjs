// Sixel images: with enableSixel the image add-on draws what img2sixel
// prints; without it the same output draws nothing.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { deflateSync } from 'node:zlib';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { launchBrowser, openPage, waitConsole, waitFor, waitScreen } from './lib.mjs';

// A solid red 48x24 PNG (RGB, no filter), enough for img2sixel.
function redPng(width = 48, height = 24) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'ascii');
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, Buffer.from([255, 0, 0]))]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(Array(height).fill(row)))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Red pixels on the image add-on's canvas layer (0 when it has none).
function redPixels(page) {
  return page.evaluate(() => {
    const canvas = window.term.element.querySelector('canvas.xterm-image-layer');
    if (!canvas || !canvas.width || !canvas.height) return 0;
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let red = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] > 200 && data[i + 1] < 60 && data[i + 2] < 60 && data[i + 3] > 200) red++;
    return red;
  });
}

let browser;
let dir;
before(async () => {
  browser = await launchBrowser();
  dir = tempDir('kobu-sixel-');
  writeFileSync(join(dir, 'red.png'), redPng());
});
after(async () => {
  await browser?.close();
  rmSync(dir, { recursive: true, force: true });
});

for (const enabled of [true, false]) {
  test(`img2sixel ${enabled ? 'draws pixels with' : 'draws nothing without'} enableSixel`, async () => {
    const options = enabled ? ['-t', 'enableSixel=true'] : [];
    const script = 'img2sixel red.png; echo; echo image-done; exec sleep 600';
    const kobu = new Kobu(['-w', dir, ...options, 'sh', '-c', script]);
    try {
      await kobu.ready();
      const { page, context, record } = await openPage(browser, `${kobu.url}/`);
      try {
        await waitScreen(page, /^image-done$/m);
        if (enabled) {
          await waitConsole(record, /^\[kobu\] Sixel enabled$/);
          // 48x24 pixels of red, drawn at the image's own size
          await waitFor(async () => (await redPixels(page)) >= 48 * 24 * 0.9, { what: 'red pixels' });
        } else {
          assert.equal(await redPixels(page), 0);
          assert.ok(!record.console.includes('[kobu] Sixel enabled'));
        }
      } finally {
        await context.close();
      }
    } finally {
      await kobu.stop();
    }
  });
}
