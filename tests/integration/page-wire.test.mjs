// How the embedded pages and the page's chunks travel: Brotli, gzip or
// inflated by what the client's Accept-Encoding allows, all the same bytes;
// a tag per form, and a revisit that names its tag gets a 304 without the
// page. Over HTTP/1.1 and over HTTP/2 with TLS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import net from 'node:net';
import { readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliDecompressSync, gunzipSync } from 'node:zlib';
import { makeCertificates } from '../lib/certs.mjs';
import { Kobu, tempDir, waitFor } from '../lib/kobu.mjs';

// The answers on one HTTP/1.1 connection to the requests, sent in one go; the
// last asks the server to close, so the answers end where the stream does.
// A 304 or a HEAD answer has no body whatever its headers say.
async function exchange(port, requests) {
  const sock = net.connect(port, '127.0.0.1');
  let buf = Buffer.alloc(0);
  let ended = false;
  sock.on('data', (d) => (buf = Buffer.concat([buf, d])));
  sock.on('close', () => (ended = true));
  sock.on('error', () => {});
  sock.write(
    requests
      .map(({ method = 'GET', path, headers = {} }, i) => {
        const all = { Host: '127.0.0.1', ...headers, ...(i === requests.length - 1 ? { Connection: 'close' } : {}) };
        return `${method} ${path} HTTP/1.1\r\n${Object.entries(all).map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`;
      })
      .join(''),
  );
  await waitFor(() => ended, { what: 'the server to close the connection' });
  const answers = [];
  for (const { method = 'GET' } of requests) {
    const end = buf.indexOf('\r\n\r\n');
    assert.ok(end > 0, `an answer is missing: ${JSON.stringify(buf.toString('latin1').slice(0, 200))}`);
    const lines = buf.subarray(0, end).toString('latin1').split('\r\n');
    const status = Number(/^HTTP\/1\.1 (\d{3}) /.exec(lines[0])?.[1]);
    const headers = {};
    for (const line of lines.slice(1)) {
      const i = line.indexOf(':');
      headers[line.slice(0, i).toLowerCase()] = line.slice(i + 1).trim();
    }
    const length = status === 304 || method === 'HEAD' ? 0 : Number(headers['content-length']);
    assert.ok(Number.isInteger(length), `no content-length in ${lines.join(' | ')}`);
    answers.push({ status, headers, body: Buffer.from(buf.subarray(end + 4, end + 4 + length)), bytes: end + 4 + length });
    buf = buf.subarray(end + 4 + length);
  }
  assert.equal(buf.length, 0, 'bytes after the last answer');
  return answers;
}

const get = async (port, path, headers) => (await exchange(port, [{ path, headers }]))[0];

const decode = { br: brotliDecompressSync, gzip: gunzipSync, undefined: (b) => b };

// Accept-Encoding values and the form each must get.
const CODINGS = [
  { accept: 'gzip, deflate, br, zstd', encoding: 'br' },
  { accept: 'br', encoding: 'br' },
  { accept: 'gzip', encoding: 'gzip' },
  { accept: 'br;q=0, gzip', encoding: 'gzip' },
  { accept: 'gzip;q=1, br;q=0.5', encoding: 'gzip' },
  { accept: 'identity', encoding: undefined },
  { accept: 'brotli, gzipped', encoding: undefined },
  { accept: '*;q=0', encoding: undefined },
  { accept: null, encoding: undefined },
];

// Each form decodes to the same page, and carries its own tag with what a
// browser needs to revalidate it. Returns the tags by form and the page.
async function checkForms(port, path, type = 'text/html') {
  const tags = new Map();
  let page;
  for (const { accept, encoding } of CODINGS) {
    const res = await get(port, path, accept === null ? {} : { 'Accept-Encoding': accept });
    const what = `${path} with ${accept}`;
    assert.equal(res.status, 200, what);
    assert.equal(res.headers['content-type'], type, what);
    assert.equal(res.headers['content-encoding'], encoding, what);
    assert.equal(res.headers['content-length'], String(res.body.length), what);
    assert.equal(res.headers.vary, 'accept-encoding', what);
    assert.equal(res.headers['cache-control'], 'no-cache', what);
    assert.match(res.headers.etag, /^"[\x21\x23-\x7e]+"$/, what);
    assert.equal(res.headers['content-security-policy'], "frame-ancestors 'none'", what);
    const html = decode[encoding](res.body);
    page ??= html;
    assert.ok(html.equals(page), `${what}: a different page`);
    assert.equal(tags.get(encoding) ?? res.headers.etag, res.headers.etag, `${what}: one tag per form`);
    tags.set(encoding, res.headers.etag);
  }
  assert.equal(new Set(tags.values()).size, 3, 'three forms, three tags');
  if (type === 'text/html') assert.match(page.toString('latin1', 0, 15), /^<!DOCTYPE html>/i);
  // one byte beyond ASCII and the browser parses the whole page as
  // two-byte text, which is slower
  const wide = page.findIndex((b) => b > 0x7f);
  assert.equal(wide, -1, `${path}: a byte beyond ASCII at ${wide}: ${JSON.stringify(page.toString('latin1', wide - 30, wide + 10))}`);
  return { tags, page };
}

// A revisit that names the tag of the form it would get gets a 304, with no
// body and the headers that keep the copy fresh; anything else gets the page.
async function checkRevisits(port, path, tags) {
  const br = tags.get('br');
  const gz = tags.get('gzip');
  const cases = [
    { accept: 'gzip, deflate, br', tag: br, status: 304 },
    { accept: 'gzip', tag: gz, status: 304 },
    { accept: null, tag: tags.get(undefined), status: 304 },
    { accept: 'br', tag: `W/${br}`, status: 304 },
    { accept: 'br', tag: `"other", ${br}`, status: 304 },
    { accept: 'br', tag: '*', status: 304 },
    { accept: 'br', tag: '"other"', status: 200 },
    { accept: 'br', tag: gz, status: 200 }, // the tag of another form
    { accept: 'gzip', tag: br, status: 200 },
    { accept: 'br', tag: br.slice(1, -1), status: 200 }, // unquoted
    { accept: 'br', tag: `${'"x", '.repeat(300)}${br}`, status: 200 }, // too long to read
  ];
  for (const { accept, tag, status } of cases) {
    const what = `${path}, ${accept}, If-None-Match ${tag.slice(0, 60)}`;
    const headers = { 'If-None-Match': tag, ...(accept === null ? {} : { 'Accept-Encoding': accept }) };
    // A second request on the same connection shows that the 304 ended its
    // answer where it should.
    const [res, next, head] = await exchange(port, [
      { path, headers },
      { path, headers: { 'Accept-Encoding': 'gzip' } },
      { method: 'HEAD', path, headers },
    ]);
    assert.equal(res.status, status, what);
    assert.equal(head.status, status, `HEAD: ${what}`);
    assert.equal(next.status, 200, `after ${what}`);
    assert.equal(next.headers['content-length'], String(next.body.length), `after ${what}`);
    if (status === 304) {
      assert.equal(res.body.length, 0, what);
      assert.equal(res.headers['content-length'], undefined, what);
      assert.equal(res.headers['content-encoding'], undefined, what);
      assert.equal(res.headers.etag, tags.get(accept === null ? undefined : accept === 'gzip' ? 'gzip' : 'br'), what);
      assert.equal(res.headers['cache-control'], 'no-cache', what);
      assert.equal(res.headers.vary, 'accept-encoding', what);
    } else {
      assert.ok(res.body.length > 1000, what);
    }
  }
  // A 304 answers only a read.
  const [post] = await exchange(port, [
    { method: 'POST', path, headers: { 'Accept-Encoding': 'br', 'If-None-Match': br, 'Content-Length': '0' } },
  ]);
  assert.equal(post.status, 200, `POST ${path}`);
}

test('the page in each form the client takes, and revisits that cost a 304', async (t) => {
  const kobu = new Kobu(['-i', '127.0.0.1', 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();
  const { tags } = await checkForms(kobu.port, '/');
  await checkRevisits(kobu.port, '/', tags);
});

test('the recording player the same way', async (t) => {
  const file = join(tempDir('kobu-wire-'), 'demo.cast');
  writeFileSync(file, '{"version": 2, "width": 80, "height": 24}\n[0.5, "o", "hi\\r\\n"]\n');
  const kobu = new Kobu(['-i', '127.0.0.1', '--replay', file]);
  t.after(() => kobu.stopClean());
  await kobu.ready();
  const { tags } = await checkForms(kobu.port, '/replay');
  await checkRevisits(kobu.port, '/replay', tags);
  // Two pages, so no tag of one stands for the other.
  const page = new Kobu(['-i', '127.0.0.1', 'cat']);
  t.after(() => page.stopClean());
  await page.ready();
  const res = await get(page.port, '/', { 'Accept-Encoding': 'br', 'If-None-Match': tags.get('br') });
  assert.equal(res.status, 200);
});

// Every chunk the page's build makes, by the names of its sources.
const CHUNKS = readdirSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../html/src/chunks'))
  .filter((f) => f.endsWith('.ts'))
  .map((f) => f.slice(0, -3));

test("the page's chunks under the base path, each the same way; other paths below chunks/ are 404", async (t) => {
  const kobu = new Kobu(['-i', '127.0.0.1', '-b', '/base', 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();
  assert.ok(CHUNKS.includes('webgl') && CHUNKS.includes('transfer'), `chunks: ${CHUNKS}`);
  const all = new Set();
  for (const name of CHUNKS) {
    const { tags, page } = await checkForms(kobu.port, `/base/chunks/${name}.js`, 'text/javascript');
    assert.match(page.toString('utf8'), /\bexport\s*\{/, `${name} is an ES module`);
    for (const tag of tags.values()) all.add(tag);
  }
  assert.equal(all.size, CHUNKS.length * 3, 'no two chunks share a tag');
  const { tags } = await checkForms(kobu.port, '/base/chunks/transfer.js', 'text/javascript');
  await checkRevisits(kobu.port, '/base/chunks/transfer.js', tags);
  for (const path of ['/chunks/webgl.js', '/base/chunks/', '/base/chunks/webgl', '/base/chunks/nope.js', '/base/chunks/webgl.js/x',
    '/base/chunks/.js', '/base/chunks/webgl.jsx']) {
    assert.equal((await get(kobu.port, path, { 'Accept-Encoding': 'br' })).status, 404, path);
  }
});

test('a chunk asks for the same credential as the page', async (t) => {
  const kobu = new Kobu(['-i', '127.0.0.1', '-c', 'user:pass', 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();
  assert.equal((await get(kobu.port, '/chunks/webgl.js', {})).status, 401);
  const auth = { Authorization: `Basic ${Buffer.from('user:pass').toString('base64')}` };
  assert.equal((await get(kobu.port, '/chunks/webgl.js', auth)).status, 200);
});

test('over HTTP/2 with TLS', async (t) => {
  const certs = makeCertificates();
  const kobu = new Kobu([...certs.serverArgs, '-i', '127.0.0.1', 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();
  const session = await new Promise((resolve, reject) => {
    const s = http2.connect(`https://127.0.0.1:${kobu.port}`, { ca: certs.ca, servername: 'localhost' });
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
  t.after(() => session.close());
  assert.equal(session.alpnProtocol, 'h2');
  const request = (headers) =>
    new Promise((resolve, reject) => {
      const stream = session.request({ ':path': '/', ...headers });
      const chunks = [];
      let head;
      stream.on('response', (h) => (head = h));
      stream.on('data', (d) => chunks.push(d));
      stream.on('close', () => resolve({ headers: head, body: Buffer.concat(chunks), rstCode: stream.rstCode }));
      stream.on('error', reject);
      stream.end();
    });

  const plain = await request({});
  assert.equal(plain.headers[':status'], 200);
  for (const [accept, encoding] of [['gzip, deflate, br', 'br'], ['br;q=0, gzip', 'gzip']]) {
    const res = await request({ 'accept-encoding': accept });
    assert.equal(res.headers[':status'], 200, accept);
    assert.equal(res.headers['content-encoding'], encoding, accept);
    assert.equal(res.headers.vary, 'accept-encoding', accept);
    assert.ok(decode[encoding](res.body).equals(plain.body), accept);
    const again = await request({ 'accept-encoding': accept, 'if-none-match': res.headers.etag });
    assert.equal(again.headers[':status'], 304, accept);
    assert.equal(again.headers.etag, res.headers.etag, accept);
    assert.equal(again.body.length, 0, accept);
    assert.equal(again.rstCode, http2.constants.NGHTTP2_NO_ERROR, `${accept}: the 304 ends its stream`);
  }
});
