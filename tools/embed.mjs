// Turns the page's single HTML file into C++ source that defines index_html
// (one gzip member), index_html_len, index_html_size, index_html_br (one
// Brotli member), index_html_br_len and index_html_tags (a strong ETag for
// each of the three forms); a third argument names them instead of
// index_html (replay_html for the player).
// Usage: node embed.mjs <input.html> <output.cpp> [name]
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { basename } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { cArray, strongTag } from './c-array.mjs';
import { brotliPage } from './page-brotli.mjs';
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

const br = brotliPage(html);

// Written under a temporary name and renamed, so that an interrupted build
// never leaves a truncated source that looks up to date.
const temp = `${output}.tmp`;
writeFileSync(
  temp,
  `// Generated from ${basename(input)} by embed.mjs; do not edit.\n` +
    `#include "net/html_store.h"\n\n` +
    `extern const unsigned char ${name}[] = {\n${cArray(gz)}\n};\n` +
    `extern const uint32_t ${name}_len = ${gz.length};\n` +
    `extern const uint32_t ${name}_size = ${html.length};\n` +
    `extern const unsigned char ${name}_br[] = {\n${cArray(br)}\n};\n` +
    `extern const uint32_t ${name}_br_len = ${br.length};\n` +
    `extern const page_tags ${name}_tags = {${strongTag(gz)}, ${strongTag(br)}, ${strongTag(html)}};\n`,
);
renameSync(temp, output);
const saved = (100 * (1 - br.length / gz.length)).toFixed(1);
console.log(
  `embed.mjs: ${basename(input)} ${html.length} bytes, gzip ${gz.length} (budget ${PAGE_BUDGET}), ` +
    `Brotli ${br.length} (${saved}% under gzip)`,
);
