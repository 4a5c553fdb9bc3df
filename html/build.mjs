// Bundles the page into one self-contained HTML file.
// Usage: node build.mjs [output.html]   (default dist/index.html)
import { build } from 'esbuild';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const output = resolve(process.argv[2] || resolve(here, 'dist/index.html'));

const result = await build({
  entryPoints: [resolve(here, 'src/index.ts')],
  bundle: true,
  minify: true,
  write: false,
  format: 'iife',
  target: 'es2020',
  legalComments: 'none',
});
const script = result.outputFiles[0].text.replace(/<\/script/gi, '<\\/script');
const template = readFileSync(resolve(here, 'src/template.html'), 'utf8');
const page = template.replace('<!--SCRIPT-->', () => `<script>${script}</script>`);
mkdirSync(dirname(output), { recursive: true });
writeFileSync(output, page);
