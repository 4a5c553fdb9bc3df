// How the page is compressed for browsers that take Brotli. Node's own
// Brotli does it, so the build needs nothing beyond the Node it already
// runs the bundler with; the decoder is the browser's, and only the bytes
// matter.
import { brotliCompressSync, brotliDecompressSync, constants } from 'node:zlib';

// The highest quality: compressing is paid once per build, the bytes on
// every first visit. The text mode and the size hint help the encoder pick
// its context model for a page of script, styles and markup.
export function brotliPage(html) {
  const br = brotliCompressSync(html, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
      [constants.BROTLI_PARAM_SIZE_HINT]: html.length,
    },
  });
  if (!brotliDecompressSync(br).equals(html)) throw new Error('Brotli member does not decode to the page');
  return br;
}
