// Bundles the page into one self-contained HTML file: the emulator's own
// stylesheet, then the modal rules, then the layout rules in one style
// element, the icon as a data URL and the program in one script element.
// What the first prompt does not need is bundled apart, one ES module per
// file of src/chunks/, which the page imports from the server when it is
// first wanted.
// Usage: node build.mjs [output.html [entry]]   (default dist/index.html, src/index.tsx)
//        node build.mjs --chunks <directory>      (writes <name>.js for each chunk)
import { build, transform } from 'esbuild';
import { mkdirSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { minify } from 'terser';
import { iconDataUrl } from './src/icon.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

// The options shared with the size report, which rebuilds the bundle with
// single packages left out.
// entry is the program: the page, or the recording player.
export function bundleOptions(plugins = [], entry = 'src/index.tsx') {
  return {
    entryPoints: [resolve(here, entry)],
    bundle: true,
    minify: true,
    write: false,
    format: 'iife',
    platform: 'browser',
    target: 'es2020',
    legalComments: 'none',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    // trzsz carries a Node.js code path that the browser never takes
    external: ['fs', 'path', 'child_process', 'util'],
    plugins,
  };
}

// The page's stylesheets, in order; the notices read this list too, since
// the emulator's stylesheet comes from a package.
export function stylesheetFiles() {
  return [require.resolve('@xterm/xterm/css/xterm.css'), resolve(here, 'src/modal.css'), resolve(here, 'src/layout.css')];
}

export async function stylesheet() {
  const css = stylesheetFiles()
    .map((f) => readFileSync(f, 'utf8'))
    .join('\n');
  return (await transform(css, { loader: 'css', minify: true, legalComments: 'none' })).code.trim();
}

// Puts the script, the stylesheet and the icon into the document template.
export function assemble(script, style) {
  const template = readFileSync(resolve(here, 'src/template.html'), 'utf8');
  return template
    .replace('<!--ICON-->', () => iconDataUrl())
    .replace('<!--STYLE-->', () => style.replace(/<\/style/gi, '<\\/style'))
    .replace('<!--SCRIPT-->', () => `<script>${script.replace(/<\/script/gi, '<\\/script')}</script>`);
}

// esbuild bundles; a second pass of terser over the whole bundle shrinks the
// gzip page by about 4% more, since the packages arrive already minified
// each on its own.
// Inlining only functions without arguments: copying longer bodies into
// each caller grows the gzip page by about 180 bytes.
// Strings keep their escapes: one character beyond ASCII (the emulator's
// line-drawing tables have many) makes the browser hold the whole page as
// two-byte text, and parsing and compiling it then took some 60 ms longer
// than the same page in ASCII, all of it before the first prompt.
async function shrink(code, module = false) {
  const script = await minify(code, {
    ecma: 2020,
    module,
    compress: { passes: 2, inline: 1 },
    mangle: true,
    format: { comments: false, ascii_only: true },
  });
  return script.code;
}

export async function buildPage(plugins = [], entry = undefined) {
  const result = await build(bundleOptions(plugins, entry));
  return assemble(await shrink(result.outputFiles[0].text), await stylesheet());
}

// The chunk names, from the files in src/chunks/; the page asks for
// <base>/chunks/<name>.js.
export function chunkNames() {
  return readdirSync(resolve(here, 'src/chunks'))
    .filter((f) => f.endsWith('.ts'))
    .map((f) => f.slice(0, -3))
    .sort();
}

// Each chunk is a self-contained ES module: what it shares with the page
// (a few small helpers) is copied in rather than split out, so the first
// chunk never waits for a shared one and the server serves a fixed set.
export async function buildChunks(plugins = []) {
  const chunks = {};
  for (const name of chunkNames()) {
    const result = await build({ ...bundleOptions(plugins, `src/chunks/${name}.ts`), format: 'esm' });
    chunks[name] = await shrink(result.outputFiles[0].text, true);
  }
  return chunks;
}

// Run as a script (not imported by the size report); a second argument
// names another entry (src/replay-main.ts for the recording player).
if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url) && process.argv[2] === '--chunks') {
  const dir = resolve(process.argv[3] || resolve(here, 'dist/chunks'));
  mkdirSync(dir, { recursive: true });
  // a chunk that no longer exists must not stay behind to be embedded
  for (const f of readdirSync(dir)) if (f.endsWith('.js')) rmSync(resolve(dir, f));
  for (const [name, code] of Object.entries(await buildChunks())) writeFileSync(resolve(dir, `${name}.js`), code);
} else if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const output = resolve(process.argv[2] || resolve(here, 'dist/index.html'));
  const page = await buildPage([], process.argv[3]);
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(output, page);
}
