// The embedder: a page within its budget becomes source, one over it stops
// the build with a message that says by how much, and leaves no source.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir } from '../lib/kobu.mjs';
import { PAGE_BUDGET } from '../../tools/page-gzip.mjs';

const embed = resolve(dirname(fileURLToPath(import.meta.url)), '../../tools/embed.mjs');

test('the embedder holds the page to its gzip budget', () => {
  const dir = tempDir();
  // random bytes do not compress: their gzip size is their own plus a
  // few hundred bytes of framing
  const cases = [
    { name: 'small', bytes: 1000, ok: true },
    { name: 'just under the budget', bytes: PAGE_BUDGET - 1000, ok: true },
    { name: 'just over the budget', bytes: PAGE_BUDGET + 10, ok: false },
  ];
  for (const { name, bytes, ok } of cases) {
    const input = join(dir, `${name}.html`);
    const output = join(dir, `${name}.cpp`);
    writeFileSync(input, randomBytes(bytes));
    const run = spawnSync(process.execPath, [embed, input, output], { encoding: 'utf8' });
    assert.equal(run.status === 0, ok, `${name}: exit ${run.status}, stderr ${run.stderr}`);
    assert.equal(existsSync(output), ok, `${name}: source written`);
    if (ok) assert.match(readFileSync(output, 'utf8'), /index_html_len = \d+;/);
    else assert.match(run.stderr, new RegExp(`over its budget of ${PAGE_BUDGET}`), name);
  }
});
