// Turns the notices (licenses.txt, from html/notices.mjs) into C++ source
// that defines licenses_txt (one gzip member), licenses_txt_len,
// licenses_txt_size, licenses_txt_br (one Brotli member), licenses_txt_br_len
// and licenses_txt_tags, the same forms as the page's, so that the server
// sends it the way it sends the page. Unlike the page it has no budget: the
// notices are as long as the licenses are.
// Usage: node embed-notices.mjs <licenses.txt> <output.cpp>
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { basename } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { cArray, strongTag } from './c-array.mjs';
import { brotliPage } from './page-brotli.mjs';
import { gzipPage } from './page-gzip.mjs';

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: node embed-notices.mjs <licenses.txt> <output.cpp>');
  process.exit(2);
}
const text = readFileSync(input);
if (text.length === 0) throw new Error(`${input} is empty`);
const gz = gzipPage(text);
if (gz.readUInt32LE(gz.length - 4) !== text.length || !gunzipSync(gz).equals(text))
  throw new Error('gzip member does not inflate to the notices');
const br = brotliPage(text);

const name = 'licenses_txt';
const temp = `${output}.tmp`;
writeFileSync(
  temp,
  `// Generated from ${basename(input)} by embed-notices.mjs; do not edit.\n` +
    `#include "net/html_store.h"\n\n` +
    `extern const unsigned char ${name}[] = {\n${cArray(gz)}\n};\n` +
    `extern const uint32_t ${name}_len = ${gz.length};\n` +
    `extern const uint32_t ${name}_size = ${text.length};\n` +
    `extern const unsigned char ${name}_br[] = {\n${cArray(br)}\n};\n` +
    `extern const uint32_t ${name}_br_len = ${br.length};\n` +
    `extern const page_tags ${name}_tags = {${strongTag(gz)}, ${strongTag(br)}, ${strongTag(text)}};\n`,
);
renameSync(temp, output);
console.log(`embed-notices.mjs: ${basename(input)} ${text.length} bytes, gzip ${gz.length}, Brotli ${br.length}`);
