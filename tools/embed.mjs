// Turns the page's single HTML file into C++ source that defines index_html
// (one gzip member), index_html_len and index_html_size; a third argument
// names the arrays instead of index_html (replay_html for the player).
// Usage: node embed.mjs <input.html> <output.cpp> [name]
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { basename } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { gzipPage, PAGE_BUDGET } from './page-gzip.mjs';

const [input, output, name = 'index_html'] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: node embed.mjs <input.html> <output.cpp>');
  process.exit(2);
}
const html = readFileSync(input);
if (html.length === 0) throw new Error(`${input} is empty`);
const gz = gzipPage(html);
// A page over its budget fails the build, so that growth is a decision
// rather than a drift noticed much later.
if (gz.length > PAGE_BUDGET) {
  console.error(
    `embed.mjs: the page is ${gz.length} bytes gzip, ${gz.length - PAGE_BUDGET} over its budget of ` +
      `${PAGE_BUDGET}; run "node size.mjs" in html/ to see what each package costs`,
  );
  process.exit(1);
}
// The gzip trailer carries the inflated size modulo 2^32; the server takes the
// cache's size from index_html_size, so the two must agree exactly.
const size = gz.readUInt32LE(gz.length - 4);
if (size !== html.length) throw new Error('gzip size field does not match the page');
if (!gunzipSync(gz).equals(html)) throw new Error('gzip member does not inflate to the page');

const lines = [];
for (let i = 0; i < gz.length; i += 20) {
  lines.push('  ' + Array.from(gz.subarray(i, i + 20), (b) => `0x${b.toString(16).padStart(2, '0')},`).join(''));
}
// Written under a temporary name and renamed, so that an interrupted build
// never leaves a truncated source that looks up to date.
const temp = `${output}.tmp`;
writeFileSync(
  temp,
  `// Generated from ${basename(input)} by embed.mjs; do not edit.\n` +
    `#include "html_store.h"\n\n` +
    `extern const unsigned char ${name}[] = {\n${lines.join('\n')}\n};\n` +
    `extern const uint32_t ${name}_len = ${gz.length};\n` +
    `extern const uint32_t ${name}_size = ${html.length};\n`,
);
renameSync(temp, output);
