// What a hostile client can send and what it cannot get: the proxy's user
// header, long credentials on both protocols, upgrades to other protocols,
// bytes that would reach the operator's terminal through the log, and the
// headers that keep the page out of frames and the token out of caches.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Kobu, runKobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, startSession, tryConnect } from '../lib/ws.mjs';

const b64 = (text) => Buffer.from(text).toString('base64');

// Sends one request of raw header lines (bytes as given, which no HTTP client
// library allows for control bytes) and resolves with the status and headers
// of the answer; an upgrade is asked for when `upgrade` is a subprotocol list
// (or '' for none).
function raw(port, { path = '/', headers = [], upgrade } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    const lines = [`GET ${path} HTTP/1.1`, 'Host: 127.0.0.1', 'Connection: close'];
    if (upgrade !== undefined) {
      lines[2] = 'Connection: Upgrade';
      lines.push('Upgrade: websocket', 'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==');
      if (upgrade !== '') lines.push(`Sec-WebSocket-Protocol: ${upgrade}`);
    }
    sock.write(Buffer.concat([...lines, ...headers].map((l) => Buffer.concat([Buffer.from(l, 'latin1'), Buffer.from('\r\n')])).concat(Buffer.from('\r\n'))));
    const done = () => {
      const text = buf.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      const head = (end >= 0 ? text.slice(0, end) : text).split('\r\n');
      const m = /^HTTP\/1\.1 (\d+)/.exec(head[0]);
      const fields = Object.fromEntries(head.slice(1).map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
      sock.destroy();
      resolve({ status: m ? Number(m[1]) : null, headers: fields });
    };
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      // An upgrade answer has no body; other answers end with the connection.
      if (upgrade !== undefined && buf.includes('\r\n\r\n')) done();
    });
    sock.on('close', done);
    sock.on('error', (err) => (buf.length ? done() : reject(err)));
  });
}

test('-H takes a user name of up to 255 printable characters, on both protocols alike', async (t) => {
  const k = await serve(t, ['-H', 'X-User', 'cat']);
  const cases = [
    { value: 'alice', http: 200 },
    { value: 'u'.repeat(255), http: 200 },
    { value: 'a b.c@d-e', http: 200 },
    { value: undefined, http: 407 },
    { value: '', http: 407 },
    { value: 'u'.repeat(256), http: 400 },
    { value: 'ali\x1bce', http: 400 },
    { value: 'al\x07ice', http: 400 },
    { value: 'al\x7fice', http: 400 },
    { value: 'b\xc3\xb6b', http: 400 },
  ];
  for (const c of cases) {
    const headers = c.value === undefined ? [] : [`X-User: ${c.value}`];
    const what = `X-User ${JSON.stringify(c.value)}`;
    assert.equal((await raw(k.port, { path: '/', headers })).status, c.http, `page, ${what}`);
    const ws = await raw(k.port, { path: '/ws', headers, upgrade: 'tty' });
    assert.equal(ws.status === 101, c.http === 200, `upgrade, ${what}: ${ws.status}`);
  }
  assert.doesNotMatch(k.log, /\x1b|\x07/, 'no control byte reaches the log');
  assert.match(k.log, /the x-user header ali\\x1bce is not a user name/);
});

test('the proxy\'s user name reaches the command whole', async (t) => {
  const k = await serve(t, ['-H', 'X-User', 'sh', '-c', 'echo "[$KOBU_USER]"; sleep 30']);
  const user = 'u'.repeat(200);
  const client = await startSession(k, { headers: { 'X-User': user } });
  await client.waitOutput(`[${user}]`);
  await client.close();
});

test('a 300-character password opens the page, the token and a session', async (t) => {
  const credential = `alice:${'p'.repeat(294)}`;
  const k = await serve(t, ['-c', credential, 'sh', '-c', 'echo session-ok; sleep 30']);
  const auth = [`Authorization: Basic ${b64(credential)}`];
  assert.equal((await raw(k.port, { path: '/', headers: auth })).status, 200);
  assert.equal((await raw(k.port, { path: '/token', headers: auth })).status, 200);
  assert.equal((await raw(k.port, { path: '/' })).status, 401);
  const client = await startSession(k, {
    headers: { Authorization: `Basic ${b64(credential)}` },
    init: { token: b64(credential) },
  });
  await client.waitOutput('session-ok');
  await client.close();
});

test('only upgrades that ask for the tty protocol are served', async (t) => {
  const k = await serve(t, ['cat']);
  const cases = [
    { protocol: 'tty', ok: true },
    { protocol: 'other, tty', ok: true },
    { protocol: '', ok: false },
    { protocol: 'http-only', ok: false },
    { protocol: 'other', ok: false },
  ];
  for (const c of cases) {
    const r = await raw(k.port, { path: '/ws', upgrade: c.protocol });
    assert.equal(r.status === 101, c.ok, `Sec-WebSocket-Protocol ${JSON.stringify(c.protocol)}: ${r.status}`);
  }
  await waitFor(() => k.count('WS closed from') === 2, { what: `the two admitted sessions to close\n${k.log}` });
  assert.ok(k.count('does not ask for the tty protocol') >= 2, k.log);
});

test('what peers send is escaped in the log', async (t) => {
  const k = await serve(t, ['-W', 'cat']);
  await raw(k.port, { path: '/\x1b[31mred\x07' });
  await raw(k.port, { path: '/w\x1bx', upgrade: 'tty' });
  await raw(k.port, { path: '/ws', upgrade: 'tty', headers: ['Origin: http://evil\x1b]0;x'] });
  const client = await startSession(k);
  client.ws.send(Buffer.from([0x1b, 0x5b, 0x32, 0x4a]), { binary: true });
  await k.waitLog(/ignored unknown message type: \\x1b/);
  await k.waitLog(/HTTP \/\\x1b\[31mred\\x07 - /);
  await k.waitLog(/illegal ws path: \/w\\x1bx/);
  await k.waitLog(/Origin http:\/\/evil\\x1b\]0;x does not name Host/);
  assert.doesNotMatch(k.log, /[\x00-\x08\x0b-\x1f\x7f]/, 'no control byte reaches the log');
  await client.close();
});

test('the page may not be framed and the token may not be cached', async (t) => {
  const dir = tempDir();
  const index = join(dir, 'index.html');
  writeFileSync(index, '<p>custom</p>');
  const embedded = await serve(t, ['cat']);
  const custom = await serve(t, ['-I', index, 'cat']);
  const cases = [
    { k: embedded, path: '/', headers: ['Accept-Encoding: gzip'], page: true },
    { k: embedded, path: '/', headers: [], page: true },
    { k: custom, path: '/', headers: [], page: true },
    { k: embedded, path: '/token', headers: [], page: false },
  ];
  for (const c of cases) {
    const r = await raw(c.k.port, { path: c.path, headers: c.headers });
    const what = `${c.path} ${c.headers.join()} ${c.k === custom ? '(custom page)' : ''}`;
    assert.equal(r.status, 200, what);
    assert.equal(r.headers['x-content-type-options'], 'nosniff', what);
    if (c.page) {
      assert.equal(r.headers['content-security-policy'], "frame-ancestors 'none'", what);
      assert.equal(r.headers['x-frame-options'], 'DENY', what);
    } else {
      assert.equal(r.headers['cache-control'], 'no-store', what);
    }
  }
});

test('--frame-ancestors names who may frame the page, and nothing else', async (t) => {
  const cases = [
    { sources: "'self'", frameOptions: 'SAMEORIGIN' },
    { sources: "'self' https://intranet.example:8443", frameOptions: undefined },
    { sources: "'none'", frameOptions: 'DENY' },
  ];
  for (const c of cases) {
    const k = await serve(t, ['--frame-ancestors', c.sources, 'cat']);
    const r = await raw(k.port, { path: '/', headers: ['Accept-Encoding: gzip'] });
    assert.equal(r.status, 200, c.sources);
    assert.equal(r.headers['content-security-policy'], `frame-ancestors ${c.sources}`, c.sources);
    assert.equal(r.headers['x-frame-options'], c.frameOptions, c.sources);
    assert.equal((await raw(k.port, { path: '/token' })).headers['content-security-policy'], undefined);
  }
  // Anything that could add a directive, a policy or a header line.
  const refused = [
    "'self'; script-src *",
    "'self', https://a.example",
    "'self'\r\nSet-Cookie: a=b",
    "'self'\nx",
    "'self'\x7f",
    '',
    '   ',
    'a'.repeat(1025),
  ];
  for (const value of refused) {
    const r = await runKobu(['--frame-ancestors', value, 'cat']);
    assert.equal(r.code, 255, JSON.stringify(value));
    assert.match(r.stderr, /^kobu: invalid value for frame-ancestors: [^\n]*\n$/, JSON.stringify(value));
  }
});

test('upgrades from the proxy recipe pass the origin check', async (t) => {
  // The browser's Origin is the proxy's address and the proxy passes the
  // browser's Host on: both name the same host and port.
  const k = await serve(t, ['-b', '/shell', 'cat']);
  const r = await tryConnect(k, { path: '/shell/ws', origin: 'https://term.example.org:8443', headers: { Host: 'term.example.org:8443' } });
  assert.ok(r.client, `refused: ${r.refused}`);
  await r.client.close();
});

test('-H warns at start-up when kobu listens where clients can reach it directly', async () => {
  const sock = join(tempDir(), 'k.sock');
  const cases = [
    { iface: ['-i', '127.0.0.1'], warns: false },
    { iface: ['-i', sock], warns: false },
    // An address this machine does not have: the warning comes before the bind fails.
    { iface: ['-i', '192.0.2.1'], warns: true },
  ];
  for (const c of cases) {
    const k = new Kobu([...c.iface, '-H', 'X-User', 'cat']);
    // Up to the point where it listens, or fails to.
    await waitFor(() => k.exited || / Listening on port/.test(k.log), { what: `start-up\n${k.log}` });
    assert.equal(/can forge the header/.test(k.log), c.warns, `${c.iface.join(' ')}:\n${k.log}`);
    await k.stop();
  }
});
