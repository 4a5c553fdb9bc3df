// The HTTP side of the real binary: routes and authentication, the embedded
// page in both encodings, the custom page file, the access log, and
// connections that carry several requests or leave early.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliDecompressSync, gunzipSync } from 'node:zlib';
import { Kobu, KOBU_BIN, tempDir, waitFor } from '../lib/kobu.mjs';

const REALM = 'Basic realm="kobu"';
const b64 = (text) => Buffer.from(text).toString('base64');
const CREDENTIAL = b64('user:pass');

// One HTTP/1.1 connection driven by hand, so that the exact headers and
// bytes are visible and several requests can share the connection.
class Conn {
  constructor(port) {
    this.buf = Buffer.alloc(0);
    this.ended = false;
    this.sock = net.connect(port, '127.0.0.1');
    this.sock.on('data', (d) => (this.buf = Buffer.concat([this.buf, d])));
    this.sock.on('close', () => (this.ended = true));
    this.sock.on('error', () => {});
  }

  send({ method = 'GET', path, host = '127.0.0.1', headers = {}, body = '' }) {
    let text = `${method} ${path} HTTP/1.1\r\nHost: ${host}\r\n`;
    for (const [k, v] of Object.entries(headers)) text += `${k}: ${v}\r\n`;
    this.sock.write(`${text}\r\n${body}`);
  }

  // The next response; bodies are delimited by Content-Length (none for HEAD).
  response({ head = false } = {}) {
    return waitFor(
      () => {
        const end = this.buf.indexOf('\r\n\r\n');
        if (end >= 0) {
          const lines = this.buf.subarray(0, end).toString('latin1').split('\r\n');
          const status = Number(/^HTTP\/1\.1 (\d{3}) /.exec(lines[0])?.[1]);
          const headers = {};
          for (const line of lines.slice(1)) {
            const i = line.indexOf(':');
            const name = line.slice(0, i).toLowerCase();
            const value = line.slice(i + 1).trim();
            headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
          }
          const length = head ? 0 : Number(headers['content-length']);
          assert.ok(Number.isInteger(length), `no content-length in ${lines.join(' | ')}`);
          if (this.buf.length >= end + 4 + length) {
            const body = Buffer.from(this.buf.subarray(end + 4, end + 4 + length));
            this.buf = this.buf.subarray(end + 4 + length);
            return { status, headers, body };
          }
        }
        if (this.ended) throw new Error(`connection closed before a whole response: ${JSON.stringify(this.buf.toString('latin1').slice(0, 300))}`);
        return null;
      },
      { what: 'an HTTP response' },
    );
  }

  closed() {
    return waitFor(() => this.ended, { what: 'the server to close the connection' });
  }

  destroy() {
    this.sock.destroy();
  }
}

// One request on a fresh connection.
async function request(port, req) {
  const conn = new Conn(port);
  try {
    conn.send({ ...req, headers: { Connection: 'close', ...req.headers } });
    return await conn.response({ head: req.method === 'HEAD' });
  } finally {
    conn.destroy();
  }
}

test('routes and authentication', async (t) => {
  const modes = {
    none: { args: [], token: '{"token": ""}' },
    credential: { args: ['-c', 'user:pass'], token: `{"token": "${CREDENTIAL}"}` },
    'auth header': { args: ['-H', 'X-Auth-User'], token: '{"token": ""}' },
  };
  // What each client presents, and in which modes that passes; elsewhere the
  // mode's refusal applies.
  const presented = {
    nothing: { headers: {}, passes: ['none'] },
    credential: { headers: { Authorization: `Basic ${CREDENTIAL}` }, passes: ['none', 'credential'] },
    'other credential': { headers: { Authorization: `Basic ${b64('user:wrong')}` }, passes: ['none'] },
    'lower-case scheme': { headers: { Authorization: `basic ${CREDENTIAL}` }, passes: ['none'] },
    'credential and more': { headers: { Authorization: `Basic ${CREDENTIAL}x` }, passes: ['none'] },
    'proxy header': { headers: { 'X-Auth-User': 'alice' }, passes: ['none', 'auth header'] },
    'empty proxy header': { headers: { 'X-Auth-User': '' }, passes: ['none'] },
  };
  const refusal = {
    credential: { status: 401, header: 'www-authenticate' },
    'auth header': { status: 407, header: 'proxy-authenticate' },
  };
  // Routes relative to a base path b, and what they answer once admitted.
  const routes = (b) => [
    { path: `${b}/`, expect: 'page' },
    { path: `${b}/token`, expect: 'token' },
    { path: `${b}/token?x=1`, expect: 'token' },
    { path: `${b}/nope`, expect: 404 },
    { path: `${b}/tokenx`, expect: 404 },
    { path: `${b}/licenses.txt`, expect: 'licenses' },
    { path: `${b}/licenses.txt/`, expect: 404 },
    { method: 'POST', path: `${b}/token`, headers: { 'Content-Length': '0' }, expect: 'token' },
    { method: 'DELETE', path: `${b}/nope`, expect: 404 },
    ...(b
      ? [
          { path: b, expect: 'redirect' },
          { path: '/', expect: 404 },
          { path: '/token', expect: 404 },
        ]
      : []),
  ];

  for (const [mode, { args, token }] of Object.entries(modes)) {
    for (const base of ['', '/base']) {
      await t.test(`${mode}${base ? `, base path ${base}` : ''}`, async () => {
        const kobu = new Kobu([...args, ...(base ? ['-b', base] : []), 'cat']);
        try {
          await kobu.ready();
          for (const [who, { headers: authHeaders, passes }] of Object.entries(presented)) {
            for (const route of routes(base)) {
              const what = `${route.method ?? 'GET'} ${route.path} presenting ${who}`;
              const res = await request(kobu.port, { ...route, headers: { ...route.headers, ...authHeaders } });
              const expect = passes.includes(mode) ? route.expect : refusal[mode];
              if (typeof expect === 'object') {
                assert.equal(res.status, expect.status, what);
                assert.equal(res.headers[expect.header], REALM, what);
                assert.equal(res.headers['content-length'], '0', what);
                assert.equal(res.body.length, 0, what);
                assert.equal(res.headers.location, undefined, what);
              } else if (expect === 'token') {
                assert.equal(res.status, 200, what);
                assert.equal(res.headers['content-type'], 'application/json;charset=utf-8', what);
                assert.equal(res.headers['content-length'], String(Buffer.byteLength(token)), what);
                assert.equal(res.body.toString(), token, what);
              } else if (expect === 'page') {
                assert.equal(res.status, 200, what);
                assert.equal(res.headers['content-type'], 'text/html', what);
                assert.equal(res.headers['content-encoding'], undefined, what);
                assert.equal(res.headers['content-length'], String(res.body.length), what);
                assert.match(res.body.subarray(0, 15).toString(), /^<!doctype html/i, what);
              } else if (expect === 'licenses') {
                assert.equal(res.status, 200, what);
                assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', what);
                assert.match(res.body.subarray(0, 60).toString(), /^Licenses of kobu/, what);
              } else if (expect === 'redirect') {
                assert.equal(res.status, 302, what);
                assert.equal(res.headers.location, `${base}/`, what);
                assert.equal(res.headers['content-length'], '0', what);
                assert.equal(res.body.length, 0, what);
              } else {
                assert.equal(res.status, expect, what);
              }
              assert.match(res.headers.server, /^kobu\//, what);
              assert.equal(res.headers['www-authenticate'] !== undefined, expect?.status === 401, what);
              assert.equal(res.headers['proxy-authenticate'] !== undefined, expect?.status === 407, what);
            }
          }
          // Without a credential the token body is exactly 13 bytes.
          if (mode === 'none') assert.equal(Buffer.byteLength(token), 13);
        } finally {
          await kobu.stopClean();
        }
      });
    }
  }
});

test('the embedded page, stored gzip or inflated', async (t) => {
  const kobu = new Kobu(['cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();

  const gz = await request(kobu.port, { path: '/', headers: { 'Accept-Encoding': 'gzip, deflate' } });
  assert.equal(gz.status, 200);
  assert.equal(gz.headers['content-type'], 'text/html');
  assert.equal(gz.headers['content-encoding'], 'gzip');
  assert.equal(gz.headers['content-length'], String(gz.body.length));
  assert.match(gz.headers.server, /^kobu\//);
  assert.deepEqual([...gz.body.subarray(0, 2)], [0x1f, 0x8b]);

  const plain = await request(kobu.port, { path: '/' });
  assert.equal(plain.status, 200);
  assert.equal(plain.headers['content-type'], 'text/html');
  assert.equal(plain.headers['content-encoding'], undefined);
  assert.equal(plain.headers['content-length'], String(plain.body.length));
  // index_html_size is the gzip trailer's size field, and the inflated page
  // is the gunzipped stored page byte for byte.
  assert.equal(gz.body.readUInt32LE(gz.body.length - 4), plain.body.length);
  assert.ok(gunzipSync(gz.body).equals(plain.body));
  assert.ok(plain.body.length > gz.body.length);

  // The page that the build bundled is the page that is served.
  const built = join(dirname(KOBU_BIN), 'page/index.html');
  if (existsSync(built)) assert.ok(readFileSync(built).equals(plain.body), 'served page differs from the built one');

  // Only the token "gzip" (or "x-gzip") selects the stored gzip bytes here;
  // an Accept-Encoding value too long to copy counts as absent.
  const cases = [
    { accept: 'deflate, compress', gzip: false },
    { accept: 'x-gzip', gzip: true },
    { accept: '', gzip: false },
    { accept: `${'x'.repeat(300)}, gzip`, gzip: false },
    { accept: `${'x'.repeat(200)}, gzip`, gzip: true },
  ];
  for (const { accept, gzip } of cases) {
    const res = await request(kobu.port, { path: '/', headers: { 'Accept-Encoding': accept } });
    assert.equal(res.headers['content-encoding'], gzip ? 'gzip' : undefined, accept);
    assert.ok(res.body.equals(gzip ? gz.body : plain.body), accept);
  }

  // Parallel clients of both kinds all get whole pages from the one cache.
  const many = await Promise.all(
    Array.from({ length: 8 }, (_, i) =>
      request(kobu.port, { path: '/', headers: i % 2 ? { 'Accept-Encoding': 'gzip' } : {} }),
    ),
  );
  many.forEach((res, i) => assert.ok(res.body.equals(i % 2 ? gz.body : plain.body), `client ${i}`));

  // A HEAD request gets the lengths without the bodies.
  for (const [headers, length] of [[{}, plain.body.length], [{ 'Accept-Encoding': 'gzip' }, gz.body.length]]) {
    const head = await request(kobu.port, { method: 'HEAD', path: '/', headers });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(length));
  }
});

// The notices go with the page: every package the page's lock file holds
// for the page (not the build's tools), with its version, license and its
// own license text, and kobu's license, in each form; behind the page's
// admission (the routes above try every mode), a foreign Host included.
test('the notices of kobu and of every bundled package at <base>/licenses.txt', async (t) => {
  const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
  const kobu = new Kobu(['-i', '127.0.0.1', '-b', '/base', 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();

  const plain = await request(kobu.port, { path: '/base/licenses.txt' });
  assert.equal(plain.status, 200);
  assert.equal(plain.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(plain.headers['x-content-type-options'], 'nosniff');
  const text = plain.body.toString('utf8');
  const flat = (s) => s.replace(/\s+/g, ' ').trim();
  assert.ok(flat(text).includes(flat(readFileSync(join(root, 'LICENSE'), 'utf8'))), "kobu's own license");

  const lock = JSON.parse(readFileSync(join(root, 'html/package-lock.json'), 'utf8'));
  const bundled = Object.entries(lock.packages).filter(([key, p]) => key && !p.dev);
  assert.ok(bundled.length >= 10, `the lock file's page packages: ${bundled.length}`);
  // Each package's section runs from its heading to the next one.
  const sections = bundled.map(([key, { version, license }]) => {
    const name = key.replace(/^.*node_modules\//, '');
    const heading = `\n${name} ${version}\n${'-'.repeat(name.length + 1 + version.length)}\nLicense: ${license}\n`;
    const at = text.indexOf(heading);
    assert.ok(at >= 0, `a section for ${name} ${version} (${license})`);
    return { key, name, at };
  });
  sections.sort((a, b) => a.at - b.at);
  sections.forEach(({ key, name, at }, i) => {
    const section = text.slice(at, sections[i + 1]?.at);
    const files = readdirSync(join(root, 'html', key)).filter((f) => /^(licen[cs]e|copying)/i.test(f));
    for (const f of files) {
      const own = flat(readFileSync(join(root, 'html', key, f), 'utf8'));
      assert.ok(flat(section).includes(own), `${name}'s ${f} in its section`);
    }
    if (files.length === 0) assert.match(section, /^License file: the one of \S+, from the same repository$/m, name);
  });

  for (const [coding, decode] of [['gzip', gunzipSync], ['br', brotliDecompressSync]]) {
    const res = await request(kobu.port, { path: '/base/licenses.txt', headers: { 'Accept-Encoding': coding } });
    assert.equal(res.headers['content-encoding'], coding);
    assert.ok(decode(res.body).equals(plain.body), `${coding} form`);
  }

  // A server on loopback without a credential answers only its own names.
  const conn = new Conn(kobu.port);
  try {
    conn.send({ path: '/base/licenses.txt', host: 'rebind.evil.example', headers: { Connection: 'close' } });
    assert.equal((await conn.response()).status, 403);
  } finally {
    conn.destroy();
  }
});

test('a client that reads slowly or leaves early', async (t) => {
  // A long credential makes a token body of many chunks, on the heap.
  const user = 'u'.repeat(40000);
  const credential = b64(`${user}:pass`);
  const kobu = new Kobu(['-c', `${user}:pass`, 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();
  const auth = { Authorization: `Basic ${credential}` };

  // Reading stops for a while, so the server's socket fills and the body
  // waits in the session; the whole body still arrives in order.
  for (const req of [{ path: '/token', headers: auth }, { path: '/', headers: auth }]) {
    const conn = new Conn(kobu.port);
    conn.sock.pause();
    conn.send({ ...req, headers: { ...req.headers, Connection: 'close' } });
    await new Promise((r) => setTimeout(r, 300));
    conn.sock.resume();
    const res = await conn.response();
    conn.destroy();
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-length'], String(res.body.length));
    if (req.path === '/token') assert.equal(res.body.toString(), `{"token": "${credential}"}`);
  }

  // Clients that leave after the headers, with the page or the token body
  // still pending, leave nothing behind (the sanitizer build reports leaks at
  // the end) and do not disturb later clients.
  for (let i = 0; i < 4; i++) {
    const conn = new Conn(kobu.port);
    conn.sock.once('data', () => conn.destroy());
    conn.send({ path: i % 2 ? '/token' : '/', headers: auth });
    await conn.closed();
  }
  const res = await request(kobu.port, { path: '/token', headers: auth });
  assert.equal(res.body.toString(), `{"token": "${credential}"}`);
});

test('several requests on one connection', async (t) => {
  const kobu = new Kobu(['-c', 'user:pass', '-b', '/b', 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();
  const auth = { Authorization: `Basic ${CREDENTIAL}` };
  const token = `{"token": "${CREDENTIAL}"}`;

  // One after the other: a refusal, then every route, keep the connection.
  const conn = new Conn(kobu.port);
  t.after(() => conn.destroy());
  const sequence = [
    [{ path: '/b/token' }, 401],
    [{ path: '/b/token', headers: auth }, 200, token],
    [{ path: '/b', headers: auth }, 302],
    [{ path: '/b/nope', headers: auth }, 404],
    [{ path: '/b/', headers: { ...auth, 'Accept-Encoding': 'gzip' } }, 200],
    [{ method: 'HEAD', path: '/b/token', headers: auth }, 200],
    [{ path: '/b/token?again=1', headers: auth }, 200, token],
  ];
  for (const [req, status, body] of sequence) {
    conn.send(req);
    const res = await conn.response({ head: req.method === 'HEAD' });
    assert.equal(res.status, status, req.path);
    if (body !== undefined) assert.equal(res.body.toString(), body);
  }

  // Pipelined: all sent at once, answered in order.
  const piped = new Conn(kobu.port);
  t.after(() => piped.destroy());
  const pipeline = [
    [{ path: '/b/nope', headers: auth }, 404],
    [{ path: '/b/token', headers: auth }, 200],
    [{ path: '/b' }, 401],
    [{ path: '/b', headers: auth }, 302],
    [{ method: 'HEAD', path: '/b/', headers: auth }, 200],
    [{ path: '/b/token', headers: { ...auth, Connection: 'close' } }, 200],
  ];
  for (const [req] of pipeline) piped.send(req);
  for (const [req, status] of pipeline) {
    const res = await piped.response({ head: req.method === 'HEAD' });
    assert.equal(res.status, status, `pipelined ${req.method ?? 'GET'} ${req.path}`);
  }
  await piped.closed();

  // A request with a body is answered and its connection closed, so the
  // body is never read as a request of its own.
  const posted = new Conn(kobu.port);
  t.after(() => posted.destroy());
  const smuggled = 'GET /b/token HTTP/1.1\r\n\r\n';
  posted.send({ method: 'POST', path: '/b/nope', headers: { ...auth, 'Content-Length': String(smuggled.length) }, body: smuggled });
  assert.equal((await posted.response()).status, 404);
  await posted.closed();
  assert.equal(posted.buf.length, 0);
});

test('the access log has one line per request', async (t) => {
  const kobu = new Kobu(['-c', 'user:pass', 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();
  const auth = { Authorization: `Basic ${CREDENTIAL}` };
  const requests = [
    [{ path: '/log-refused' }, 401],
    [{ path: '/log-ok', headers: auth }, 404],
    [{ path: '/log-twice?q=1', headers: auth }, 404],
    [{ path: '/log-twice', headers: auth }, 404],
    [{ method: 'POST', path: '/log-post', headers: { 'Content-Length': '0' } }, 401],
  ];
  for (const [req, status] of requests) assert.equal((await request(kobu.port, req)).status, status);
  await request(kobu.port, { path: '/log-end' });
  await kobu.waitLog(/ N: HTTP \/log-end - 127\.0\.0\.1\n/);
  const expected = { '/log-refused': 1, '/log-ok': 1, '/log-twice': 2, '/log-post': 1 };
  for (const [path, count] of Object.entries(expected)) {
    assert.equal(kobu.count(`N: HTTP ${path} - 127\\.0\\.0\\.1\\n`), count, path);
  }
  assert.equal(kobu.count('N: HTTP /log'), 6);
});

test('a custom page file', async (t) => {
  const dir = tempDir();
  const file = join(dir, 'custom.html');
  const content = `<!DOCTYPE html><title>custom</title>${'<p>x</p>'.repeat(3000)}`;
  writeFileSync(file, content);
  const kobu = new Kobu(['-I', file, '-c', 'user:pass', 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();
  const auth = { Authorization: `Basic ${CREDENTIAL}` };

  // Served as it is, whatever the client accepts, and the connection then
  // carries the next request.
  const conn = new Conn(kobu.port);
  t.after(() => conn.destroy());
  for (const headers of [auth, { ...auth, 'Accept-Encoding': 'gzip, deflate' }]) {
    conn.send({ path: '/', headers });
    const res = await conn.response();
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /^text\/html/);
    assert.equal(res.headers['content-encoding'], undefined);
    assert.equal(res.body.toString(), content);
  }
  conn.send({ path: '/token', headers: auth });
  assert.equal((await conn.response()).body.toString(), `{"token": "${CREDENTIAL}"}`);
  // The file is still behind authentication.
  assert.equal((await request(kobu.port, { path: '/' })).status, 401);
});
