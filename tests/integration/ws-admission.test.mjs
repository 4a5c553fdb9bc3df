// Which WebSocket upgrades become terminal sessions, and how a session
// proves it may start the command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, connect, startSession, tryConnect, INPUT } from '../lib/ws.mjs';

// Waits until the server has logged `count` lines matching re.
function waitCount(k, re, count) {
  return waitFor(() => k.count(re) >= count, { what: () => `${count} × ${re} (seen ${k.count(re)})` });
}

const ONCE_WARN = 'refuse to serve WS client due to the --once option\\.';
const MAX_WARN = 'refuse to serve WS client due to the --max-clients option\\.';
const PATH_WARN = 'refuse to serve WS client for illegal ws path: ';
const ORIGIN_WARN = 'refuse to serve WS client from different origin due to the --check-origin option\\.';

test('--once serves one client, then ends the server in order with status 0', async (t) => {
  const dir = tempDir();
  const sock = join(dir, 'kobu.sock');
  const k = await serve(t, ['-o', '-i', sock, 'cat']);
  const url = `ws+unix://${sock}:`;
  const first = await connect(k, { url });
  const second = await tryConnect(k, { url });
  assert.ok(second.refused, 'a second client is refused while the first is open');
  await waitCount(k, ONCE_WARN, 1);
  await first.close();
  await k.waitLog(/exiting due to the --once\/--exit-no-conn option\./);
  assert.deepEqual(await k.exit(), { code: 0, signal: null });
  assert.equal(existsSync(sock), false, 'the socket file is removed');
});

test('every refused upgrade is announced with its reason: in the audit log and the metrics', async (t) => {
  const path = join(tempDir(), 'audit.log');
  const k = await serve(t, ['--metrics', '--audit-log', path, '-m', '1', 'cat']);
  const cases = [
    { what: 'no subprotocol', options: { protocol: [] }, reason: 'protocol' },
    { what: 'another subprotocol', options: { protocol: 'chat' }, reason: 'protocol' },
    { what: 'another path', options: { path: '/elsewhere' }, reason: 'path' },
    { what: 'another site', options: { origin: 'http://evil.example' }, reason: 'origin' },
    { what: 'full', first: true, options: {}, reason: 'max_clients' },
  ];
  let first;
  for (const c of cases) {
    if (c.first) first = await connect(k);
    assert.ok((await tryConnect(k, c.options)).refused, c.what);
  }
  const metrics = await new Promise((resolve, reject) => {
    http.get(`${k.url}/metrics`, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
  for (const reason of ['protocol', 'path', 'origin', 'max_clients']) {
    const expected = cases.filter((c) => c.reason === reason).length;
    assert.match(metrics, new RegExp(`^kobu_refusals_total\\{reason="${reason}"\\} ${expected}$`, 'm'), reason);
  }
  await first.close();
  await k.stopClean();
  const refused = readFileSync(path, 'utf8').trimEnd().split('\n').map((l) => JSON.parse(l)).filter((l) => l.event === 'refused');
  assert.deepEqual(refused.map((l) => l.reason), cases.map((c) => c.reason));
  assert.ok(refused.every((l) => l.peer === '127.0.0.1'), JSON.stringify(refused));
});

test('--exit-no-conn ends the server when the last of several clients leaves', async (t) => {
  const k = await serve(t, ['-q', 'cat']);
  const a = await connect(k);
  const b = await connect(k);
  await a.close();
  await k.waitLog(/WS closed from .*, clients: 1/);
  assert.equal(k.exited, null, 'one client is still there');
  await b.close();
  await k.waitLog(/exiting due to the --once\/--exit-no-conn option\./);
  assert.deepEqual(await k.exit(), { code: 0, signal: null });
});

test('--max-clients 2 refuses a third client until one leaves', async (t) => {
  const k = await serve(t, ['-m', '2', 'cat']);
  const a = await connect(k);
  await connect(k);
  assert.ok((await tryConnect(k)).refused);
  await waitCount(k, MAX_WARN, 1);
  await a.close();
  await k.waitLog(/WS closed from .*, clients: 1/);
  const c = await connect(k);
  assert.ok(c.open);
});

test('the ws path and its leading parts are admitted, anything else is refused', async (t) => {
  const cases = [
    { base: [], path: '/ws', ok: true },
    { base: [], path: '/', ok: true },
    { base: [], path: '/w', ok: true },
    { base: [], path: '/ws?arg=x', ok: true },
    { base: [], path: '/wsx', ok: false },
    { base: [], path: '/ws/', ok: false },
    { base: [], path: '/other', ok: false },
    { base: [], path: `/${'w'.repeat(140)}`, ok: false },
    { base: ['-b', '/base'], path: '/base/ws', ok: true },
    { base: ['-b', '/base'], path: '/ws', ok: false },
  ];
  const servers = new Map();
  for (const c of cases) {
    const key = c.base.join(' ');
    if (!servers.has(key)) servers.set(key, await serve(t, [...c.base, 'cat']));
    const k = servers.get(key);
    const warnings = k.count(PATH_WARN);
    const r = await tryConnect(k, { path: c.path });
    assert.equal(Boolean(r.client), c.ok, `path ${c.path} with ${key || 'no base path'}`);
    if (r.client) await r.client.close();
    else await waitCount(k, PATH_WARN, warnings + 1);
  }
});

test('an Origin must name the Host; --check-origin also refuses a handshake without one', async (t) => {
  const plain = await serve(t, ['cat']);
  const strict = await serve(t, ['-O', 'cat']);
  const cases = [
    { origin: 'https://pc1', host: 'pc1', ok: true },
    { origin: 'http://pc1:8080', host: 'PC1:8080', ok: true },
    { origin: 'ws://pc1', host: 'pc1', ok: true },
    { origin: 'http://[::1]:8080', host: '[::1]:8080', ok: true },
    { origin: 'http://pc1:80', host: 'pc1:80', ok: false },
    { origin: 'http://pc2', host: 'pc1', ok: false },
    { origin: 'http://pc1.evil.example', host: 'pc1', ok: false },
    { origin: 'ftp://pc1', host: 'pc1', ok: false },
    { origin: 'null', host: 'pc1', ok: false },
    { origin: 'http://::1', host: '::1', ok: false },
    { origin: undefined, host: 'pc1', ok: true, strictOk: false },
    { origin: 'port', host: undefined, ok: true },
  ];
  for (const [k, strictMode] of [[plain, false], [strict, true]]) {
    for (const c of cases) {
      const origin = c.origin === 'port' ? `http://127.0.0.1:${k.port}` : c.origin;
      const ok = strictMode ? (c.strictOk ?? c.ok) : c.ok;
      const before = k.count('refuse to serve WS client');
      const headers = c.host ? { Host: c.host } : {};
      const r = await tryConnect(k, { origin, headers });
      const what = `Origin ${origin} with Host ${c.host}${strictMode ? ' and -O' : ''}`;
      assert.equal(Boolean(r.client), ok, what);
      if (r.client) {
        await r.client.close();
        continue;
      }
      await waitCount(k, 'refuse to serve WS client', before + 1);
      const line = k.log.split('\n').filter((l) => l.includes('refuse to serve WS client')).at(-1);
      // Without -O the warning says what did not match and how to get in.
      if (strictMode) assert.match(line, new RegExp(ORIGIN_WARN), what);
      else assert.match(line, /from another site: Origin .* does not name Host .*proxy_set_header Host/, what);
    }
  }
});

test('a Basic credential is checked on the upgrade, silently', async (t) => {
  const token = Buffer.from('user:pass').toString('base64');
  const k = await serve(t, ['-c', 'user:pass', 'cat']);
  const cases = [
    { auth: `Basic ${token}`, ok: true },
    { auth: undefined, ok: false },
    { auth: 'Basic ', ok: false },
    { auth: `Basic ${Buffer.from('user:wrong').toString('base64')}`, ok: false },
    { auth: `Basic ${token}x`, ok: false },
    { auth: `Basic ${token.slice(0, -1)}`, ok: false },
    { auth: `Basic ${'A'.repeat(300)}`, ok: false },
  ];
  for (const c of cases) {
    const headers = c.auth === undefined ? {} : { Authorization: c.auth };
    const r = await tryConnect(k, { headers });
    assert.equal(Boolean(r.client), c.ok, `Authorization ${c.auth}`);
    if (r.client) await r.client.close();
  }
  assert.doesNotMatch(k.log, /refuse to serve/);
});

test('with a credential, JSON_INIT must carry the token; a rejected token is never logged', async (t) => {
  const token = Buffer.from('user:secret-pass').toString('base64');
  const k = await serve(t, ['-c', 'user:secret-pass', 'sh', '-c', 'echo started-ok; sleep 60']);
  const headers = { Authorization: `Basic ${token}` };
  const wrong = `${token.slice(0, -2)}zz`;
  const cases = [
    { name: 'right token', init: { token }, status: undefined },
    { name: 'wrong token', init: { token: wrong }, status: 1008, warns: true },
    { name: 'token prefix', init: { token: token.slice(0, 4) }, status: 1008, warns: true },
    { name: 'null token', init: { token: null }, status: 1008, warns: true },
    { name: 'no token', init: {}, status: 1008, warns: false },
  ];
  for (const c of cases) {
    const lines = k.log.split('\n').length;
    const client = await connect(k, { headers });
    client.init(c.init);
    if (c.status === undefined) {
      await client.waitOutput('started-ok');
      assert.equal(client.messages[0][0], 0x31, 'the title comes first');
      assert.equal(client.messages[1][0], 0x32, 'then the preferences');
      await client.close();
    } else {
      assert.deepEqual(await client.waitClose(), { status: c.status }, c.name);
      const newLines = k.log.split('\n').slice(lines - 1).join('\n');
      assert.equal(/W: .*auth/i.test(newLines), c.warns, `${c.name}: warning expected ${c.warns}:\n${newLines}`);
    }
  }
  assert.ok(!k.log.includes(wrong), 'the rejected token is not in the log');
  assert.ok(!k.log.includes(token), 'the credential is not in the log');
  assert.equal(k.count('started process'), 1, 'only the right token started the command');
});

test('with a credential, a message before JSON_INIT ends the connection', async (t) => {
  const token = Buffer.from('u:p').toString('base64');
  const k = await serve(t, ['-W', '-c', 'u:p', 'cat']);
  const client = await connect(k, { headers: { Authorization: `Basic ${token}` } });
  client.send(INPUT, 'ls\r');
  assert.deepEqual(await client.waitClose(), { status: null });
  await k.waitLog(/W: session \d+: WS client not authenticated/);
  assert.equal(k.count('started process'), 0);
});

test('a session started with the right token keeps working after a repeated JSON_INIT', async (t) => {
  const k = await serve(t, ['-W', 'cat']);
  const client = await startSession(k);
  client.init({ columns: 100, rows: 30 });
  client.send(INPUT, 'after-second-init\r');
  await client.waitOutput(/after-second-init[\s\S]*after-second-init/);
  assert.equal(k.count('started process'), 1);
});

// A GET with the given headers, over TCP to 127.0.0.1 or over a UNIX socket.
function get(k, path, { headers = {}, socketPath } = {}) {
  return new Promise((resolve, reject) => {
    const where = socketPath ? { socketPath } : { host: '127.0.0.1', port: k.port };
    http
      .get({ ...where, path, headers, agent: false }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      })
      .on('error', reject);
  });
}

const HOST_WARN = 'refuse request for Host ';

test('a loopback server without a credential answers only loopback Host names and --allowed-host ones', async (t) => {
  const sock = join(tempDir(), 'kobu.sock');
  const basic = `Basic ${Buffer.from('u:p').toString('base64')}`;
  const servers = {
    loopback: await serve(t, ['-i', '127.0.0.1', '--metrics', 'cat']),
    allowed: await serve(t, ['-i', '127.0.0.1', '--allowed-host', 'Term.Example', '--allowed-host', '[fd00::7]', '--metrics', 'cat']),
    unix: await serve(t, ['-i', sock, '--metrics', 'cat']),
    credential: await serve(t, ['-i', '127.0.0.1', '-c', 'u:p', '--metrics', 'cat']),
    everywhere: await serve(t, ['--metrics', 'cat']),
  };
  const guarded = ['loopback', 'allowed', 'unix'];
  const cases = [
    { host: 'localhost:PORT', ok: guarded },
    { host: 'LocalHost', ok: guarded },
    { host: '127.0.0.5:PORT', ok: guarded },
    { host: '127.255.0.1:1', ok: guarded },
    { host: '[::1]:PORT', ok: guarded },
    { host: 'rebind.evil.example:PORT', ok: [] },
    { host: 'localhost.evil.example', ok: [] },
    { host: '127.0.0.1.evil.example', ok: [] },
    { host: '128.0.0.1', ok: [] },
    // An empty port: refused here, and by the Origin rule everywhere.
    { host: 'localhost:', ok: [], originOk: false },
    { host: 'term.example:8443', ok: ['allowed'] },
    { host: 'TERM.EXAMPLE', ok: ['allowed'] },
    { host: '[fd00::7]:8080', ok: ['allowed'] },
    { host: 'other.term.example', ok: [] },
  ];
  for (const [name, k] of Object.entries(servers)) {
    const socketPath = name === 'unix' ? sock : undefined;
    const auth = name === 'credential' ? { Authorization: basic } : {};
    for (const c of cases) {
      const host = c.host.replace('PORT', String(k.port || 8080));
      // Servers outside the rule keep serving every name.
      const ok = c.ok.includes(name) || !guarded.includes(name);
      const what = `Host ${host} on the ${name} server`;
      const before = k.count(HOST_WARN);
      const headers = { ...auth, Host: host };
      for (const path of ['/', '/token', '/metrics'])
        assert.equal(await get(k, path, { headers, socketPath }), ok ? 200 : 403, `${path}: ${what}`);
      // The browser's Origin names the same host, as after DNS rebinding.
      const url = socketPath ? `ws+unix://${sock}:` : undefined;
      const r = await tryConnect(k, { url, origin: `http://${host}`, headers });
      assert.equal(Boolean(r.client), ok && c.originOk !== false, `upgrade: ${what}`);
      if (r.client) await r.client.close();
      await waitCount(k, HOST_WARN, before + (ok ? 0 : 4));
      if (!ok) assert.ok(k.log.includes(`${HOST_WARN}${host}: `), `the refusal names the Host: ${what}`);
    }
  }
  // The probes say nothing and stay open to any name (a load balancer's checks).
  assert.equal(await get(servers.loopback, '/healthz', { headers: { Host: 'lb.example' } }), 200);
});

// Sends one raw HTTP/1.1 request and resolves with its status code.
function rawStatus(k, lines) {
  return new Promise((resolve, reject) => {
    const s = net.connect(k.port, '127.0.0.1', () => s.write(`${lines.join('\r\n')}\r\n\r\n`));
    let head = '';
    s.on('data', (d) => {
      head += d;
      const m = head.match(/^HTTP\/1\.1 (\d{3})/);
      if (m) {
        resolve(Number(m[1]));
        s.destroy();
      }
    });
    s.on('error', reject);
    s.on('close', () => resolve(head.match(/^HTTP\/1\.1 (\d{3})/)?.[1] ?? 'closed'));
  });
}

test('-H: a request that carries the proxy header twice is refused, on the page, the token and the upgrade', async (t) => {
  const k = await serve(t, ['-H', 'X-User', 'cat']);
  const upgrade = ['Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Version: 13',
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Protocol: tty'];
  const cases = [
    { headers: ['X-User: alice'], ok: true },
    { headers: ['X-User: root', 'X-User: alice'], ok: false },
    { headers: ['x-user: alice', 'X-USER: alice'], ok: false },
    { headers: ['X-User:', 'X-User: alice'], ok: false },
    { headers: ['X-User: root', 'Accept: */*', 'X-Other: 1', 'X-User: alice'], ok: false },
    { headers: ['X-User-Name: root', 'X-User: alice'], ok: true },
  ];
  for (const c of cases) {
    for (const [path, extra, okStatus] of [['/', [], 200], ['/token', [], 200], ['/ws', upgrade, 101]]) {
      const before = k.count('header is repeated');
      const status = await rawStatus(k, [`GET ${path} HTTP/1.1`, 'Host: 127.0.0.1', ...c.headers, ...extra]);
      const what = `${path} with ${c.headers.join(', ')}`;
      if (c.ok) assert.equal(status, okStatus, what);
      else {
        assert.notEqual(status, okStatus, what);
        if (path !== '/ws') assert.equal(status, 400, what);
        await waitCount(k, 'refuse request: the x-user header is repeated \\(2 times\\)', before + 1);
      }
    }
  }
  assert.equal(k.count('started process'), 0);
});

// The token's answer to the page: its status and body.
function token(k, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: k.port, path: '/token', method, headers, agent: false }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the token answer says why a session would be refused now, only to a client that passed authentication', async (t) => {
  const BASIC = `Basic ${Buffer.from('user:pass').toString('base64')}`;
  const credential = Buffer.from('user:pass').toString('base64');
  const cases = [
    { what: 'full', args: ['-c', 'user:pass', '-m', '1'], session: true, refusal: 'max_clients' },
    { what: 'the one client', args: ['-c', 'user:pass', '-o'], session: true, refusal: 'once' },
    { what: 'draining', args: ['-c', 'user:pass', '--drain-timeout', '60'], session: true, drain: true, refusal: 'draining' },
    { what: 'another site', args: ['-c', 'user:pass'], origin: 'http://evil.example', refusal: 'origin' },
    { what: 'this site', args: ['-c', 'user:pass'], origin: 'self' },
    { what: 'room left', args: ['-c', 'user:pass', '-m', '2'], session: true },
  ];
  for (const c of cases) {
    const k = await serve(t, [...c.args, 'cat']);
    if (c.session) {
      await connect(k, { headers: { Authorization: BASIC } });
      await k.waitLog(/, clients: 1\n/);
    }
    if (c.drain) {
      k.proc.kill('SIGTERM');
      await k.waitLog(/draining: 1 session\(s\) open/);
    }
    const headers = { Authorization: BASIC };
    if (c.origin) headers.Origin = c.origin === 'self' ? `http://127.0.0.1:${k.port}` : c.origin;
    const r = await token(k, { method: c.origin ? 'POST' : 'GET', headers });
    const expected = c.refusal ? { token: credential, refusal: c.refusal } : { token: credential };
    assert.equal(r.status, 200, c.what);
    assert.deepEqual(JSON.parse(r.body), expected, c.what);
    // Without the credential the answer is the plain refusal it always was.
    delete headers.Authorization;
    const refused = await token(k, { method: c.origin ? 'POST' : 'GET', headers });
    assert.deepEqual([refused.status, refused.body], [401, ''], c.what);
    if (c.drain) await k.stop();
  }
});
