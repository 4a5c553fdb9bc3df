// Reports the page's size (gzip as embedded, and inflated) and what each
// package costs in it: the page is rebuilt with that package replaced by an
// empty stand-in, and the difference is its share. Then each chunk that the
// page loads after its first prompt, against the chunks' cap.
// Usage: node size.mjs
import { CHUNK_BUDGET, gzipPage, PAGE_BUDGET } from '../tools/page-gzip.mjs';
import { buildChunks, buildPage } from './build.mjs';

const PACKAGES = [
  '@xterm/xterm',
  '@xterm/addon-webgl',
  '@xterm/addon-canvas',
  '@xterm/addon-image',
  '@xterm/addon-unicode11',
  '@xterm/addon-web-links',
  'trzsz',
  'zmodem.js',
  'file-saver',
  'whatwg-fetch',
  'preact',
];

// Replaces one package by a module whose every export is an empty class.
function without(name) {
  const filter = new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}(/.*)?$`);
  return {
    name: 'without',
    setup(build) {
      build.onResolve({ filter }, (args) => ({ path: args.path, namespace: 'stub' }));
      build.onLoad({ filter: /.*/, namespace: 'stub' }, () => ({
        contents: 'module.exports = new Proxy({}, { get: () => class {} });',
        loader: 'js',
      }));
    },
  };
}

const gz = (text) => gzipPage(Buffer.from(text)).length;
const page = await buildPage();
const total = gz(page);
console.log(`page: ${total} bytes gzip (budget ${PAGE_BUDGET}), ${Buffer.byteLength(page)} bytes inflated`);
for (const name of PACKAGES) {
  const rest = await buildPage([without(name)]);
  console.log(`${name.padEnd(24)} ${String(total - gz(rest)).padStart(7)} bytes gzip ${String(Buffer.byteLength(page) - Buffer.byteLength(rest)).padStart(8)} inflated`);
}
for (const [name, code] of Object.entries(await buildChunks())) {
  console.log(`chunk ${name.padEnd(18)} ${String(gz(code)).padStart(7)} bytes gzip ${String(Buffer.byteLength(code)).padStart(8)} inflated (cap ${CHUNK_BUDGET} gzip)`);
}
