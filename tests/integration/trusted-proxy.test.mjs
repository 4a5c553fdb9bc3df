// kobu behind a proxy it trusts (--trusted-proxy): the client's address
// comes from the PROXY header (version 2) the proxy puts in front of the
// connection, or from X-Forwarded-For, and is what the audit log, the
// connection bound and the reattach throttle see. Connections from any
// other address keep their own, whatever they send. The clients here bind
// addresses of their own in 127.0.0.0/8, so that each is a different
// client to the proxy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { connect as netConnect, createServer } from 'node:net';
import { connect as tlsConnect } from 'node:tls';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runKobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, tryConnect, INPUT, OUTPUT, identityOf } from '../lib/ws.mjs';
import { makeCertificates } from '../lib/certs.mjs';

const RECIPE = join(dirname(fileURLToPath(import.meta.url)), '../../contrib/haproxy/kobu.cfg');

// The binary PROXY header HAProxy's send-proxy-v2 writes for a TCP client.
function proxyHeader(source, { family = 0x11, command = 0x21, length } = {}) {
  const signature = Buffer.from([0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a]);
  const block = Buffer.concat([Buffer.from(source.split('.').map(Number)), Buffer.from([127, 0, 0, 1, 0x9c, 0x40, 0x1e, 0x01])]);
  const n = length ?? block.length;
  return Buffer.concat([signature, Buffer.from([command, family, n >> 8, n & 0xff]), block]);
}

// A TCP connection to kobu from `from` that first writes `prefix`.
function rawSocket(port, from, prefix) {
  const socket = netConnect({ host: '127.0.0.1', port, localAddress: from });
  // A refused connection may be reset; its close is what the tests look at.
  socket.on('error', () => {});
  if (prefix) socket.write(prefix);
  return socket;
}

// A session of the tty protocol; `socket` makes its connection.
async function open(url, { from, resume, headers = {}, socket, wsOptions = {} } = {}) {
  const options = { ...wsOptions };
  if (from) options.localAddress = from;
  if (socket) options.createConnection = socket;
  const { client, refused } = await tryConnect(null, { url, headers, wsOptions: options });
  if (!client) return { refused };
  client.reason = null;
  client.ws.on('close', (_code, reason) => (client.reason = reason.toString()));
  const init = { columns: 80, rows: 24, resumable: true };
  if (resume) init.resume = resume;
  client.ws.send(Buffer.from(JSON.stringify(init)), { binary: true });
  return client;
}

async function waitIdentity(client) {
  await waitFor(() => identityOf(client) || client.closeInfo, { what: 'the identity message' });
  assert.ok(identityOf(client), `no identity; closed with ${JSON.stringify(client.closeInfo)} ${client.reason}`);
  return identityOf(client);
}

async function refusedReason(url, from, resume) {
  const client = await open(url, { from, resume });
  await client.waitClose();
  return client.reason;
}

const auditLines = (path) =>
  readFileSync(path, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Runs HAProxy with the configuration text; stopped when the test ends.
function runHaproxy(t, text) {
  const cfg = join(tempDir(), 'haproxy.cfg');
  writeFileSync(cfg, text);
  const state = { log: '' };
  const haproxy = spawn('haproxy', ['-db', '-f', cfg], { stdio: ['ignore', 'pipe', 'pipe'] });
  haproxy.stdout.on('data', (d) => (state.log += d));
  haproxy.stderr.on('data', (d) => (state.log += d));
  const exited = new Promise((r) => haproxy.on('exit', r));
  t.after(async () => {
    haproxy.kill('SIGTERM');
    await exited;
  });
  return state;
}

// HAProxy with the recipe as it is, but for its listener (a free port on
// 127.0.0.1) and its one server (this kobu).
async function startHaproxy(t, kobuPort) {
  const port = await freePort();
  let text = readFileSync(RECIPE, 'utf8');
  assert.match(text, /^ {4}default-server send-proxy-v2$/m, 'the recipe sends the PROXY header');
  text = text.replace(/^ {4}bind .*$/m, `    bind 127.0.0.1:${port}`);
  text = text.replace(/(^ {4}server .*\n)+/m, `    server k1 127.0.0.1:${kobuPort} check inter 200ms fall 2 rise 1\n`);
  const haproxy = runHaproxy(t, text);
  // Up once a request passes through to kobu.
  await waitFor(async () => (await fetch(`http://127.0.0.1:${port}/healthz`).catch(() => null))?.status === 200, {
    what: () => `HAProxy to pass requests on; its log:\n${haproxy.log}`,
  });
  return `ws://127.0.0.1:${port}`;
}

test('behind HAProxy, one client guessing its own secret holds back nobody else, and stays bounded', async (t) => {
  const audit = join(tempDir(), 'audit.log');
  const k = await serve(t, ['--trusted-proxy', '127.0.0.1', '--detach-timeout', '60', '--audit-log', audit, '-W', '--', 'sh']);
  const url = await startHaproxy(t, k.port);

  // Alice's session waits detached, as after a network change.
  const alice = await open(url, { from: '127.0.0.2' });
  const aliceId = await waitIdentity(alice);
  await alice.terminate();
  await k.waitLog(/detached, kept for/);

  // Mallory sends five wrong secrets for its own session through the same
  // HAProxy; then it is held back, however slow this machine.
  const mallory = await open(url, { from: '127.0.0.3' });
  const malloryId = await waitIdentity(mallory);
  const wrong = { id: malloryId.id, secret: 'A'.repeat(22), offset: 0 };
  const reasons = [];
  for (let i = 0; i < 14 && !reasons.includes('too many attempts'); i++) reasons.push(await refusedReason(url, '127.0.0.3', wrong));
  assert.deepEqual(reasons.slice(0, 5), Array(5).fill('not allowed'));
  assert.equal(reasons.at(-1), 'too many attempts');
  // The session it guesses at is held back from any address.
  const elsewhere = [];
  for (let i = 0; i < 10 && !elsewhere.includes('too many attempts'); i++)
    elsewhere.push(await refusedReason(url, `127.0.0.${10 + i}`, wrong));
  assert.equal(elsewhere.at(-1), 'too many attempts');

  // Alice comes back through the same HAProxy, at once.
  const back = await open(url, { from: '127.0.0.2', resume: { id: aliceId.id, secret: aliceId.secret, offset: 0 } });
  await waitIdentity(back);
  back.send(INPUT, 'echo alice-is-back\r');
  await back.waitOutput('alice-is-back\r\n');

  // The audit log names each browser, not HAProxy.
  await waitFor(() => auditLines(audit).some((l) => l.event === 'session_reattached'), { what: 'the reattach in the audit log' });
  const lines = auditLines(audit);
  const peers = (event) => [...new Set(lines.filter((l) => l.event === event).map((l) => l.peer))].sort();
  assert.deepEqual(peers('session_reattached'), ['127.0.0.2']);
  assert.ok(peers('reattach_refused').includes('127.0.0.3'));
  assert.ok(!peers('reattach_refused').includes('127.0.0.2'));
  assert.ok(peers('session_start').every((p) => p !== '127.0.0.1'), JSON.stringify(peers('session_start')));
  assert.match(k.log, /WS {3}\/ws - 127\.0\.0\.2, clients/);
  await back.close();
  await mallory.close();
});

test('only a trusted peer names the client, by PROXY header or X-Forwarded-For', async (t) => {
  const audit = join(tempDir(), 'audit.log');
  const k = await serve(t, ['--trusted-proxy', '127.0.0.2', '--trusted-proxy', '127.0.0.3/32', '--audit-log', audit, '--', 'sh']);
  const { wsUrl, port } = k;
  const cases = [
    { what: 'untrusted, X-Forwarded-For', from: '127.0.0.1', headers: { 'X-Forwarded-For': '203.0.113.9' }, peer: '127.0.0.1' },
    { what: 'trusted, X-Forwarded-For', from: '127.0.0.2', headers: { 'X-Forwarded-For': '198.51.100.1, 203.0.113.7' }, peer: '203.0.113.7' },
    // Each copy of the header, in order: the last one added wins.
    { what: 'trusted, two copies', from: '127.0.0.2', headers: { 'X-Forwarded-For': ['198.51.100.1', '203.0.113.8'] }, peer: '203.0.113.8' },
    { what: 'trusted, chain of trusted', from: '127.0.0.2', headers: { 'X-Forwarded-For': '203.0.113.10, 127.0.0.3' }, peer: '203.0.113.10' },
    { what: 'trusted, nothing said', from: '127.0.0.2', peer: '127.0.0.2' },
    { what: 'trusted, PROXY header', from: '127.0.0.2', prefix: proxyHeader('203.0.113.11'), peer: '203.0.113.11' },
    { what: 'PROXY header wins over its own X-Forwarded-For', from: '127.0.0.3', prefix: proxyHeader('203.0.113.12'), headers: { 'X-Forwarded-For': '198.51.100.2' }, peer: '203.0.113.12' },
    { what: 'trusted, LOCAL header', from: '127.0.0.2', prefix: proxyHeader('203.0.113.13', { command: 0x20 }), peer: '127.0.0.2' },
  ];
  for (const c of cases) {
    const before = auditLines(audit).length;
    const socket = c.prefix ? () => rawSocket(port, c.from, c.prefix) : undefined;
    const client = await open(wsUrl, { from: c.from, headers: c.headers, socket });
    assert.ok(!client.refused, `${c.what}: refused ${client.refused}`);
    await waitFor(() => auditLines(audit).slice(before).some((l) => l.event === 'session_start'), { what: c.what });
    assert.equal(auditLines(audit).slice(before).find((l) => l.event === 'session_start').peer, c.peer, c.what);
    await client.close();
  }

  // An untrusted peer's PROXY header is not read: it is taken for a request
  // that is none, and nothing is served.
  const forged = await open(wsUrl, { from: '127.0.0.1', socket: () => rawSocket(port, '127.0.0.1', proxyHeader('203.0.113.66')) });
  assert.ok(forged.refused, 'a forged header is not served');
  // A trusted peer's header that is wrong, or cut off, closes its
  // connection unanswered; the server goes on.
  const bad = [
    [proxyHeader('203.0.113.1', { family: 0x13 }), /closing a connection from the trusted proxy 127\.0\.0\.2: its PROXY header is an unknown address family/],
    [proxyHeader('203.0.113.1').subarray(0, 20), /its PROXY header is cut off by the end of the connection/],
    [Buffer.from('\r\nGET / HTTP/1.1\r\n\r\n'), /its PROXY header is not a PROXY protocol version 2 header/],
  ];
  for (const [bytes, line] of bad) {
    // One warning a second at most: each case waits for its own line.
    await new Promise((r) => setTimeout(r, 1100));
    const from = k.log.length;
    const socket = rawSocket(port, '127.0.0.2', bytes);
    socket.end();
    let answer = '';
    socket.on('data', (d) => (answer += d));
    await new Promise((r) => socket.on('close', r));
    assert.equal(answer, '', 'nothing is answered');
    await k.waitLog(line, { from });
  }
  assert.equal(auditLines(audit).filter((l) => l.peer === '203.0.113.66' || l.peer === '203.0.113.1').length, 0);
  assert.equal((await fetch(`${k.url}/healthz`)).status, 200);
  // A trusted connection still waiting for its first byte when kobu stops
  // is closed with the rest: the server still ends cleanly.
  const idle = rawSocket(port, '127.0.0.2');
  await new Promise((r) => idle.on('connect', r));
  t.after(() => idle.destroy());
});

test('a PROXY header in front of TLS, and a bound per client behind the proxy', async (t) => {
  const certs = makeCertificates();
  const audit = join(tempDir(), 'audit.log');
  const k = await serve(t, [...certs.serverArgs, '--trusted-proxy', '127.0.0.2', '--trusted-proxy', '127.0.0.1', '--audit-log', audit, '--', 'sh']);
  const tlsOver = (source) => () =>
    tlsConnect({ socket: rawSocket(k.port, '127.0.0.2', proxyHeader(source)), servername: 'localhost', ca: certs.ca });
  const client = await open(`wss://localhost:${k.port}`, { socket: tlsOver('203.0.113.20') });
  assert.ok(!client.refused, `refused ${client.refused}`);
  await waitFor(() => auditLines(audit).some((l) => l.event === 'session_start'), { what: 'the session start' });
  assert.equal(auditLines(audit).find((l) => l.event === 'session_start').peer, '203.0.113.20');
  await client.close();

  // HAProxy in TCP mode, its header in front of the browser's TLS.
  const port = await freePort();
  const haproxy = runHaproxy(t, [
    'defaults', '    mode tcp', '    timeout connect 5s', '    timeout client 30s', '    timeout server 30s',
    'frontend tls', `    bind 127.0.0.1:${port}`, '    default_backend kobu',
    'backend kobu', `    server k1 127.0.0.1:${k.port} send-proxy-v2`, '',
  ].join('\n'));
  let through;
  await waitFor(async () => !(through = await open(`wss://localhost:${port}`, { from: '127.0.0.21', wsOptions: { ca: certs.ca } })).refused, {
    what: () => `a TLS session through HAProxy; last ${through?.refused}; its log:\n${haproxy.log}`,
  });
  await waitFor(() => auditLines(audit).filter((l) => l.event === 'session_start').length === 2, { what: 'the second session start' });
  assert.equal(auditLines(audit).filter((l) => l.event === 'session_start')[1].peer, '127.0.0.21');
  await through.close();

  // The bound on connections per address counts the client the header
  // names, not the proxy: 64 for one client, the next ones are closed at
  // once, and another client still gets in.
  const held = [];
  t.after(() => held.forEach((s) => s.destroy()));
  const closed = [];
  for (let i = 0; i < 66; i++) {
    const s = rawSocket(k.port, '127.0.0.2', proxyHeader('203.0.113.30'));
    s.on('close', () => closed.push(i));
    held.push(s);
  }
  await waitFor(() => closed.length >= 2, { what: () => `two of the 66 connections to be closed; ${closed.length} were` });
  assert.deepEqual(closed.length, 2, 'only the two past the bound are closed');
  await k.waitLog(/refusing connections from 203\.0\.113\.30: it holds 64 already/);
  const other = await open(`wss://localhost:${k.port}`, { socket: tlsOver('203.0.113.31') });
  assert.ok(!other.refused, `another client is refused: ${other.refused}`);
  await k.waitLog(/WS {3}\/ws - 203\.0\.113\.31, clients/);
  await other.close();
});

test('a trusted proxy has 10 s for its header; one that sent nothing is served when it speaks', async (t) => {
  const k = await serve(t, ['--trusted-proxy', '127.0.0.2', '--', 'sh']);
  const from = k.log.length;
  const quiet = rawSocket(k.port, '127.0.0.2');
  const partial = rawSocket(k.port, '127.0.0.2', proxyHeader('203.0.113.40').subarray(0, 20));
  t.after(() => [quiet, partial].forEach((s) => s.destroy()));
  await new Promise((r) => partial.on('close', r));
  await k.waitLog(/closing a connection from the trusted proxy 127\.0\.0\.2: its PROXY header is incomplete after 10 seconds/, { from });
  let answer = '';
  quiet.on('data', (d) => (answer += d));
  quiet.write('GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  await waitFor(() => answer.startsWith('HTTP/1.1 200'), { what: () => `an answer to the quiet connection; got ${JSON.stringify(answer)}` });
});

test('a bad --trusted-proxy ends the start with one line', async () => {
  for (const [value, why] of [
    ['10.0.0.0/33', 'an IPv4 prefix is at most 32 bits'],
    ['proxy.example', 'not an IPv4 or IPv6 address'],
  ]) {
    const r = await runKobu(['-p', '0', '--trusted-proxy', value, 'true']);
    assert.equal(r.code, 1);
    assert.equal(
      r.stderr.trim(),
      `kobu: invalid value for trusted-proxy: ${value} (${why}; give an address or a CIDR range such as 10.0.0.0/8 or fd00::/8)`,
    );
  }
});
