// The manual page against the program: every option of --help and every
// client option the page knows is described, and the rendered page keeps
// the text that roff could swallow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { KOBU_BIN } from '../lib/kobu.mjs';
import { loadPageModule } from './lib.mjs';

const MAN = join(dirname(KOBU_BIN), 'kobu.1');
const roff = readFileSync(MAN, 'utf8');
const rendered = execFileSync('man', ['-l', MAN], { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C', MANWIDTH: '400' } });
// roff writes a hyphen as \- and a tag in bold.
const bold = (text) => `\\fB${text.replaceAll('-', '\\-')}\\fR`;

test('the manual describes every option of --help and every client option of the page', async () => {
  const { stdout, stderr } = spawnSync(KOBU_BIN, ['--help'], { encoding: 'utf8' });
  const options = [...new Set([...`${stdout}${stderr}`.matchAll(/ (--[a-z][a-z0-9-]+)/g)].map((m) => m[1]))];
  assert.ok(options.length > 25, `options found in --help: ${options}`);

  // the page's own options, and the emulator's that a link may set
  const { OPTIONS } = await loadPageModule('options.ts');
  const keys = Object.entries(OPTIONS).filter(([, row]) => row.apply || row.link).map(([name]) => name);
  assert.ok(keys.includes('enableZmodem') && keys.includes('scrollback'), `keys: ${keys}`);

  const missing = [...options, ...keys].filter((name) => !roff.includes(bold(name)));
  assert.deepEqual(missing, [], 'missing from the manual page');
});

test('the rendered manual keeps the angle brackets of the recording file name', () => {
  assert.match(rendered.replace(/\s+/g, ' '), /DIR\/<UTC time>-<pid>\[-<user>\]\.cast/);
});
