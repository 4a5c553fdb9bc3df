// TLS on the real binary, with certificates made here by the openssl tool:
// HTTPS and HTTP/2 (which browsers negotiate through ALPN), old protocol
// versions, plain HTTP on the TLS port, client certificates, and upgrades to
// HTTP/2 in clear text on either port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import { join } from 'node:path';
import tls from 'node:tls';
import { gunzipSync } from 'node:zlib';
import { httpsGet as tlsGet, makeCertificates } from '../lib/certs.mjs';
import { exchange, h2cUpgrade, H2_PREFACE } from '../lib/h2c.mjs';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { serve, tryConnect } from '../lib/ws.mjs';

const REALM = 'Basic realm="kobu"';

const certs = makeCertificates();
const tlsArgs = certs.serverArgs;

const httpsGet = (port, options = {}) => tlsGet(port, { ca: certs.ca, ...options });

// One request on an HTTP/2 session; resolves when the stream has closed.
// A stream that the server resets instead of ending it (a response whose
// last frame lacks the end-of-stream flag) has a reset code other than 0.
function h2Request(session, headers) {
  return new Promise((resolve, reject) => {
    const stream = session.request(headers);
    const chunks = [];
    let head;
    stream.on('response', (h) => (head = h));
    stream.on('data', (d) => chunks.push(d));
    stream.on('close', () =>
      resolve({ status: head?.[':status'], headers: head, body: Buffer.concat(chunks), rstCode: stream.rstCode }),
    );
    stream.on('error', reject);
    stream.end();
  });
}

function h2Connect(port, options = {}) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(`https://127.0.0.1:${port}`, { ca: certs.ca, servername: 'localhost', ...options });
    session.once('connect', () => resolve(session));
    session.once('error', reject);
  });
}

test('HTTPS, HTTP/2, old TLS versions and plain HTTP on the TLS port', async (t) => {
  // A long credential makes the token body span several HTTP/2 windows below.
  const user = 'u'.repeat(6000);
  const credential = Buffer.from(`${user}:pass`).toString('base64');
  const token = `{"token": "${credential}"}`;
  const auth = { authorization: `Basic ${credential}` };
  const kobu = new Kobu([...tlsArgs, '-c', `${user}:pass`, '-b', '/base', 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();

  await t.test('HTTPS over HTTP/1.1', async () => {
    const gz = await httpsGet(kobu.port, { path: '/base/', headers: { ...auth, 'accept-encoding': 'gzip' } });
    assert.equal(gz.status, 200);
    assert.equal(gz.headers['content-encoding'], 'gzip');
    const plain = await httpsGet(kobu.port, { path: '/base/', headers: auth });
    assert.equal(plain.status, 200);
    assert.equal(plain.headers['content-type'], 'text/html');
    assert.ok(gunzipSync(gz.body).equals(plain.body));
    assert.equal((await httpsGet(kobu.port, { path: '/base/token', headers: auth })).body.toString(), token);
    const refused = await httpsGet(kobu.port, { path: '/base/token' });
    assert.equal(refused.status, 401);
    assert.equal(refused.headers['www-authenticate'], REALM);
  });

  await t.test('HTTP/2: every route ends its stream', async () => {
    const session = await h2Connect(kobu.port);
    try {
      assert.equal(session.alpnProtocol, 'h2');
      const get = (path, headers = {}) => h2Request(session, { ':path': path, ...headers });
      const gz = await get('/base/', { ...auth, 'accept-encoding': 'gzip, deflate' });
      assert.equal(gz.status, 200);
      assert.equal(gz.headers['content-encoding'], 'gzip');
      assert.equal(gz.headers['content-length'], String(gz.body.length));
      const plain = await get('/base/', auth);
      assert.equal(plain.status, 200);
      assert.equal(plain.headers['content-type'], 'text/html');
      assert.equal(plain.headers['content-length'], String(plain.body.length));
      assert.ok(gunzipSync(gz.body).equals(plain.body));
      assert.match(plain.headers.server, /^kobu\//);
      assert.equal(plain.rstCode, http2.constants.NGHTTP2_NO_ERROR);

      const cases = [
        { path: '/base/token', headers: auth, status: 200, body: token },
        { path: '/base/token?x=1', headers: auth, status: 200, body: token },
        { path: '/base/token', status: 401, realm: 'www-authenticate' },
        { path: '/base/', headers: { authorization: 'Basic dXNlcjpwYXNz' }, status: 401, realm: 'www-authenticate' },
        { path: '/base', headers: auth, status: 302, location: '/base/' },
        { path: '/base/nope', headers: auth, status: 404 },
        { path: '/', headers: auth, status: 404 },
        { path: '/base/', headers: { ...auth, ':method': 'HEAD' }, status: 200, body: '' },
      ];
      // All at once on the one connection, as a browser does.
      const results = await Promise.all(cases.map((c) => get(c.path, c.headers)));
      cases.forEach((c, i) => {
        const res = results[i];
        const what = `${c.headers?.[':method'] ?? 'GET'} ${c.path}`;
        assert.equal(res.status, c.status, what);
        assert.equal(res.rstCode, http2.constants.NGHTTP2_NO_ERROR, what);
        if (c.body !== undefined) assert.equal(res.body.toString(), c.body, what);
        if (c.realm) assert.equal(res.headers[c.realm], REALM, what);
        if (c.location) assert.equal(res.headers.location, c.location, what);
      });
    } finally {
      session.close();
    }
  });

  await t.test("HTTP/2: bodies honour the peer's window", async () => {
    // A window far below one chunk: the server must send slivers and wait
    // for window updates, and the bodies still arrive whole.
    const small = await h2Connect(kobu.port, { settings: { initialWindowSize: 1000 } });
    try {
      const tok = await h2Request(small, { ':path': '/base/token', ...auth });
      assert.equal(tok.body.toString(), token);
      const page = await h2Request(small, { ':path': '/base/', ...auth });
      assert.equal(page.headers['content-length'], String(page.body.length));
    } finally {
      small.close();
    }

    // A stream whose reader stops, then a session that goes away, with the
    // token body still pending in the server: nothing is left behind (the
    // sanitizer build reports leaks at the end) and later clients are served.
    const stalled = await h2Connect(kobu.port, { settings: { initialWindowSize: 1000 } });
    await new Promise((resolve, reject) => {
      const stream = stalled.request({ ':path': '/base/token', ...auth });
      stream.on('response', () => {
        stream.pause();
        resolve();
      });
      stream.on('error', reject);
      stream.end();
    });
    stalled.destroy();
    assert.equal((await httpsGet(kobu.port, { path: '/base/token', headers: auth })).body.toString(), token);
  });

  await t.test('TLS 1.1 is refused, TLS 1.2 is not', async () => {
    // The client allows the old versions (security level 0), so a refusal
    // comes from the server: the alert "protocol version".
    const connect = (maxVersion) =>
      new Promise((resolve) => {
        const socket = tls.connect({
          host: '127.0.0.1', port: kobu.port, servername: 'localhost', ca: certs.ca,
          minVersion: 'TLSv1', maxVersion, ciphers: 'DEFAULT@SECLEVEL=0',
        });
        socket.on('secureConnect', () => {
          resolve({ protocol: socket.getProtocol() });
          socket.destroy();
        });
        socket.on('error', (err) => resolve({ error: err }));
      });
    for (const old of ['TLSv1.1', 'TLSv1']) {
      const { error } = await connect(old);
      assert.equal(error?.code, 'ERR_SSL_TLSV1_ALERT_PROTOCOL_VERSION', `${old}: ${error}`);
    }
    assert.deepEqual(await connect('TLSv1.2'), { protocol: 'TLSv1.2' });
  });

  await t.test('plain HTTP on the TLS port is only sent to https', async () => {
    // Even with the credential, the token never travels without TLS.
    for (const path of ['/base/', '/base/token']) {
      const res = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port: kobu.port, path, headers: auth, agent: false }, (r) => {
          const chunks = [];
          r.on('data', (d) => chunks.push(d));
          r.on('end', () => resolve({ r, body: Buffer.concat(chunks).toString() }));
        }).on('error', reject);
      });
      assert.ok(res.r.statusCode >= 300 && res.r.statusCode < 400, `${path}: ${res.r.statusCode}`);
      assert.match(res.r.headers.location, /^https:\/\//);
      assert.ok(!res.body.includes(credential), path);
    }
  });
});

test('client certificates with --ssl-ca', async (t) => {
  const kobu = new Kobu([...tlsArgs, '-A', certs.path('ca.crt'), 'cat']);
  t.after(() => kobu.stopClean());
  await kobu.ready();

  // No certificate: the handshake does not complete, no response comes.
  await assert.rejects(httpsGet(kobu.port), (err) => err.code !== undefined);

  // A certificate from the CA: the page, over HTTP/1.1 and HTTP/2.
  const ok = await httpsGet(kobu.port, { ...certs.client, headers: { 'accept-encoding': 'gzip' } });
  assert.equal(ok.status, 200);
  assert.equal(ok.headers['content-encoding'], 'gzip');
  const session = await h2Connect(kobu.port, certs.client);
  try {
    const res = await h2Request(session, { ':path': '/token' });
    assert.equal(res.status, 200);
    assert.equal(res.body.toString(), '{"token": ""}');
  } finally {
    session.close();
  }
  assert.doesNotMatch(kobu.log, /client certificate verification error/);

  // A certificate from another CA: refused, and the reason is logged.
  await assert.rejects(httpsGet(kobu.port, certs.stranger), (err) => err.code !== undefined);
  await kobu.waitLog(/ E: client certificate verification error: \S.* \(\d+\), depth: \d+\n/);
});

test('with an auth header, TLS offers only HTTP/1.1 so the header reaches kobu', async () => {
  const kobu = await new Kobu([...tlsArgs, '-H', 'X-Auth-User', 'bash']).ready();
  const alpn = await new Promise((resolve, reject) => {
    const socket = tls.connect(
      { host: '127.0.0.1', port: kobu.port, servername: 'localhost', ca: certs.ca, ALPNProtocols: ['h2', 'http/1.1'] },
      () => {
        resolve(socket.alpnProtocol);
        socket.end();
      },
    );
    socket.on('error', reject);
  });
  assert.equal(alpn, 'http/1.1');
  assert.equal((await httpsGet(kobu.port, { path: '/token', headers: { 'x-auth-user': 'u1' } })).status, 200);
  assert.equal((await httpsGet(kobu.port, { path: '/token' })).status, 407);
  await kobu.stopClean();
});

// openssl s_client with stdin closed: it does the handshake and leaves.
function sClient(port, args) {
  return new Promise((resolve) => {
    const child = spawn('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-servername', 'localhost', ...args], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, out });
    });
  });
}

test('TLS 1.2 only with ECDHE key exchange and AEAD suites; TLS 1.3 as offered', async (t) => {
  const kobu = await serve(t, [...tlsArgs, 'cat']);
  // The client allows everything (security level 0), so a refusal is the server's.
  const cases = [
    { args: ['-tls1_2', '-cipher', 'AES128-SHA:@SECLEVEL=0'], cipher: null },
    { args: ['-tls1_2', '-cipher', 'AES256-GCM-SHA384:@SECLEVEL=0'], cipher: null },
    { args: ['-tls1_2', '-cipher', 'ECDHE-RSA-AES128-SHA:@SECLEVEL=0'], cipher: null },
    { args: ['-tls1_2', '-cipher', 'ECDHE-RSA-AES128-GCM-SHA256'], cipher: 'ECDHE-RSA-AES128-GCM-SHA256' },
    { args: ['-tls1_2', '-cipher', 'ECDHE-RSA-CHACHA20-POLY1305'], cipher: 'ECDHE-RSA-CHACHA20-POLY1305' },
    { args: ['-tls1_3'], cipher: 'TLS_AES_256_GCM_SHA384' },
  ];
  for (const c of cases) {
    await t.test(c.args.join(' '), async () => {
      const { code, out } = await sClient(kobu.port, c.args);
      if (c.cipher === null) {
        assert.notEqual(code, 0, out);
        assert.match(out, /handshake failure|no shared cipher|no cipher/i);
      } else {
        assert.equal(code, 0, out);
        assert.match(out, new RegExp(`Cipher is ${c.cipher}\\b`), out);
      }
    });
  }
});

test('a plain WebSocket upgrade on the TLS port is refused, with or without client certificates', async (t) => {
  for (const extra of [[], ['-A', certs.path('ca.crt')]]) {
    await t.test(extra.join(' ') || 'no client certificates', async (t) => {
      const kobu = await serve(t, [...tlsArgs, ...extra, '-W', 'cat']);
      const { client, refused } = await tryConnect(kobu);
      if (client) await client.terminate();
      assert.equal(client, undefined, 'a shell without TLS');
      assert.ok(refused !== undefined);
      await kobu.waitLog(/ W: refuse an upgrade to websocket without TLS on the TLS port from 127\.0\.0\.1\n/);
    });
  }
});

test('HTTP/2 in clear text is refused on the plain and on the TLS port', async (t) => {
  const dir = tempDir('kobu-h2c-');
  const cast = join(dir, 'demo.cast');
  writeFileSync(cast, '{"version": 2, "width": 80, "height": 24}\n[0.5, "o", "recorded"]\n');
  const plainRefusal = / W: refuse an upgrade to h2c from 127\.0\.0\.1: HTTP\/2 is offered only through TLS\n/;
  const tlsRefusal = / W: refuse an upgrade to h2c without TLS on the TLS port from 127\.0\.0\.1\n/;
  // The TLS server asks for client certificates: none of this may reach what
  // they protect. Every refusal is one empty answer (no 101, and no HTTP/2
  // frame after it) and the end of the connection; the bare preface gets the
  // library's error page for an unknown method, and nothing after it.
  const servers = [
    { name: 'plain port', args: ['cat'], status: 403, log: plainRefusal, paths: ['/token', '/'] },
    { name: 'TLS port with client certificates', args: [...tlsArgs, '-A', certs.path('ca.crt'), 'cat'], status: 301, log: tlsRefusal, paths: ['/token', '/'] },
    { name: 'plain port, --replay', args: ['--replay', cast], status: 403, log: plainRefusal, paths: ['/replay.cast', '/token'] },
    { name: 'TLS port, --replay', args: [...tlsArgs, '-A', certs.path('ca.crt'), '--replay', cast], status: 301, log: tlsRefusal, paths: ['/replay.cast'] },
  ];
  for (const srv of servers) {
    await t.test(srv.name, async (t) => {
      const kobu = await serve(t, srv.args);
      const cases = [
        ...srv.paths.map((path) => ({ what: `Upgrade: h2c on ${path}`, bytes: h2cUpgrade(path), status: srv.status })),
        { what: 'Upgrade: H2C', bytes: h2cUpgrade('/token', { name: 'H2C' }), status: srv.status },
        { what: 'the preface alone', bytes: H2_PREFACE, status: 403 },
      ];
      for (const c of cases) {
        const answer = (await exchange(kobu.port, c.bytes)).toString('latin1');
        const end = answer.indexOf('\r\n\r\n');
        const head = end < 0 ? answer : answer.slice(0, end);
        const shown = `${c.what}: ${JSON.stringify(answer.slice(0, 300))}`;
        assert.equal(Number(/^HTTP\/1\.[01] (\d{3}) /.exec(head)?.[1]), c.status, shown);
        const length = Number(/\r\ncontent-length: (\d+)(\r\n|$)/i.exec(head)?.[1]);
        assert.equal(answer.length, end + 4 + length, `${shown}: nothing after the answer`);
        if (c.status === 301) assert.match(head, /\r\nlocation: https:\/\/127\.0\.0\.1\/(\r\n|$)/i, shown);
        assert.doesNotMatch(answer, /"token"|recorded|<html lang/, shown);
      }
      await kobu.waitLog(srv.log);
      assert.doesNotMatch(kobu.log, /HTTP \/(token|replay\.cast)? - /, 'no request reached the router');
    });
  }
});
