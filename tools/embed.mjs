// Turns the page's single HTML file into C++ source that defines index_html
// (one gzip member), index_html_len and index_html_size.
// Usage: node embed.mjs <input.html> <output.cpp>
import { readFileSync, writeFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: node embed.mjs <input.html> <output.cpp>');
  process.exit(2);
}
const html = readFileSync(input);
const gz = gzipSync(html, { level: 9 });
// The gzip trailer carries the inflated size modulo 2^32; the page is far
// smaller, so it is exact.
const size = gz.readUInt32LE(gz.length - 4);
if (size !== html.length) throw new Error('gzip size field mismatch');

const lines = [];
for (let i = 0; i < gz.length; i += 20) {
  lines.push('  ' + Array.from(gz.subarray(i, i + 20), (b) => `0x${b.toString(16).padStart(2, '0')},`).join(''));
}
writeFileSync(
  output,
  `// Generated from ${input.split('/').pop()} by embed.mjs; do not edit.\n` +
    `extern const unsigned char index_html[] = {\n${lines.join('\n')}\n};\n` +
    `extern const unsigned int index_html_len = ${gz.length};\n` +
    `extern const unsigned int index_html_size = ${html.length};\n`,
);
