// Bundles the floor page into one HTML file, the way kobu's page is: the
// emulator's stylesheet and the script inline. Uses the page's own build
// tools from html/node_modules.
// Usage: node bench/floor/build.mjs <output.html> [entry.js, floor.js by default]
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(resolve(here, '../../html/package.json'));
const { build } = require('esbuild');

const out = process.argv[2];
if (!out) {
  console.error('usage: node bench/floor/build.mjs <output.html> [entry.js]');
  process.exit(2);
}
const result = await build({
  entryPoints: [resolve(here, process.argv[3] || 'floor.js')],
  bundle: true,
  minify: true,
  write: false,
  format: 'iife',
  target: 'es2020',
  legalComments: 'none',
  nodePaths: [resolve(here, '../../html/node_modules')],
});
const script = result.outputFiles[0].text.replace(/<\/script/gi, '<\\/script');
const style = readFileSync(require.resolve('@xterm/xterm/css/xterm.css'), 'utf8');
writeFileSync(
  out,
  `<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><title>floor</title>` +
    `<style>${style}\nbody{margin:0}</style></head>` +
    `<body><div id="terminal"></div><script>${script}</script></body></html>\n`,
);
