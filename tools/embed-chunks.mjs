// Turns the page's chunks (one ES module file each, <name>.js in a
// directory) into C++ source that defines the table page_chunks: for each,
// its name, one gzip member, one Brotli member, its inflated size and a
// strong ETag for each of the three forms; page_chunk_count says how many.
// Usage: node embed-chunks.mjs <directory> <output.cpp>
import { readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { join } from 'node:path';
import { cArray, strongTag } from './c-array.mjs';
import { brotliPage } from './page-brotli.mjs';
import { CHUNK_BUDGET, gzipPage } from './page-gzip.mjs';

const [dir, output] = process.argv.slice(2);
if (!dir || !output) {
  console.error('usage: node embed-chunks.mjs <directory> <output.cpp>');
  process.exit(2);
}
// Names become part of a URL path and of C identifiers, so only these.
const names = readdirSync(dir)
  .filter((f) => f.endsWith('.js'))
  .map((f) => f.slice(0, -3))
  .sort();
for (const name of names) if (!/^[a-z][a-z0-9]*$/.test(name)) throw new Error(`chunk name ${name}: only a-z and 0-9`);
if (names.length === 0) throw new Error(`${dir} holds no chunk`);

let arrays = '';
const rows = [];
const report = [];
for (const name of names) {
  const code = readFileSync(join(dir, `${name}.js`));
  if (code.length === 0) throw new Error(`${name}.js is empty`);
  const gz = gzipPage(code);
  if (gz.length > CHUNK_BUDGET) {
    console.error(`embed-chunks.mjs: the chunk ${name} is ${gz.length} bytes gzip, over its cap of ${CHUNK_BUDGET}`);
    process.exit(1);
  }
  if (!gunzipSync(gz).equals(code)) throw new Error(`gzip member of ${name} does not inflate to it`);
  const br = brotliPage(code);
  arrays +=
    `const unsigned char ${name}_gz[] = {\n${cArray(gz)}\n};\n` + `const unsigned char ${name}_br[] = {\n${cArray(br)}\n};\n`;
  rows.push(
    `  {"${name}", ${name}_gz, ${gz.length}, ${name}_br, ${br.length}, ${code.length},\n` +
      `   {${strongTag(gz)}, ${strongTag(br)}, ${strongTag(code)}}},`,
  );
  report.push(`${name} ${code.length} (gzip ${gz.length}, Brotli ${br.length})`);
}

// Written under a temporary name and renamed, so that an interrupted build
// never leaves a truncated source that looks up to date.
const temp = `${output}.tmp`;
writeFileSync(
  temp,
  `// Generated from the page's chunks by embed-chunks.mjs; do not edit.\n` +
    `#include "net/html_store.h"\n\n` +
    `namespace {\n${arrays}}  // namespace\n\n` +
    `extern const page_chunk page_chunks[] = {\n${rows.join('\n')}\n};\n` +
    `extern const size_t page_chunk_count = ${names.length};\n`,
);
renameSync(temp, output);
console.log(`embed-chunks.mjs: ${report.join(', ')}; cap ${CHUNK_BUDGET} gzip each`);
