// kobu under a service manager: socket activation (the manager's listening
// socket, TCP or UNIX, is the one kobu serves on, with TLS when asked),
// readiness notifications on the manager's datagram socket, and the
// installed files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { httpsGet, makeCertificates } from '../lib/certs.mjs';
import { KOBU_BIN, tempDir, waitFor } from '../lib/kobu.mjs';
import { connect, INPUT } from '../lib/ws.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// A stand-in for the manager's notification socket: a datagram socket at
// path whose messages are collected (node has no UNIX datagram sockets).
function notifyListener(path) {
  const script = `
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("bound", flush=True)
while True:
    print(s.recv(4096).decode().replace("\\n", " "), flush=True)
`;
  const proc = spawn('/usr/bin/python3', ['-c', script, path], { stdio: ['ignore', 'pipe', 'inherit'] });
  const listener = { proc, messages: [] };
  proc.stdout.on('data', (d) => listener.messages.push(...d.toString().split('\n').filter(Boolean)));
  return listener;
}

// A port that was free a moment ago (the activation tool cannot be told to
// choose one itself).
function freePort() {
  return new Promise((resolveP) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolveP(port));
    });
  });
}

// Starts kobu under the real activation tool with its arguments; resolves
// once the tool listens. log() is what both wrote so far; the tool (and the
// kobu it started) is killed when the test ends.
async function activate(t, args) {
  const proc = spawn('systemd-socket-activate', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  proc.stdout.on('data', (d) => (text += d));
  proc.stderr.on('data', (d) => (text += d));
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  t.after(() => proc.kill('SIGKILL'));
  const log = () => text;
  await waitFor(() => text.includes('Listening on'), { what: () => `the activation socket; log:\n${text}` });
  return { proc, exited, log };
}

function getPage(target) {
  return new Promise((resolveP, reject) => {
    const req = http.get({ ...target, path: '/', headers: { 'Accept-Encoding': 'gzip' } }, (res) => {
      res.resume();
      res.on('end', () => resolveP(res.statusCode));
    });
    req.on('error', reject);
  });
}

for (const kind of ['tcp', 'unix']) {
  test(`socket activation on ${kind}: the first connection starts kobu, which serves and notifies`, async (t) => {
    const dir = tempDir();
    const notify = notifyListener(join(dir, 'notify.sock'));
    t.after(() => notify.proc.kill());
    await waitFor(() => notify.messages.includes('bound'), { what: 'the notification socket' });

    const port = kind === 'tcp' ? await freePort() : 0;
    const sockPath = join(dir, 'kobu.sock');
    const address = kind === 'tcp' ? `127.0.0.1:${port}` : sockPath;
    const { proc, exited, log } = await activate(t, [
      '-l', address, '-E', `NOTIFY_SOCKET=${join(dir, 'notify.sock')}`, KOBU_BIN, '-W', 'cat',
    ]);
    assert.deepEqual(notify.messages, ['bound'], 'nothing notified before the first connection');

    const target = kind === 'tcp' ? { host: '127.0.0.1', port } : { socketPath: sockPath };
    assert.equal(await getPage(target), 200);
    await waitFor(() => notify.messages.includes('READY=1'), { what: () => `READY=1; got ${notify.messages}\n${log()}` });
    assert.match(log(), new RegExp(` Listening on port: ${port}\\b`));
    // Both sockets are this machine's only: no warning of an open port.
    assert.doesNotMatch(log(), /Anyone who can reach/);

    const url = kind === 'tcp' ? `ws://127.0.0.1:${port}` : `ws+unix://${sockPath}:`;
    const s = await connect(null, { url });
    s.init();
    s.send(INPUT, 'activated\n');
    await s.waitOutput('activated');
    assert.equal(notify.messages.includes('STOPPING=1'), false);

    proc.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null }, log());
    assert.ok(notify.messages.includes('STOPPING=1'), `STOPPING=1; got ${notify.messages}`);
    if (kind === 'unix') assert.ok(existsSync(sockPath), "the manager's socket file is left to the manager");
    assert.doesNotMatch(log(), /Sanitizer|runtime error:/);
  });
}

// One plain HTTP request; resolves with the status, the headers and the body.
function plainGet(port, path) {
  return new Promise((resolveP, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path, agent: false }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolveP({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
  });
}

test('socket activation with --ssl: the passed socket speaks TLS with client certificates, never plain HTTP', async (t) => {
  const certs = makeCertificates();
  const port = await freePort();
  const { proc, exited, log } = await activate(t, [
    '-l', `127.0.0.1:${port}`, KOBU_BIN, ...certs.serverArgs, '-A', certs.path('ca.crt'), 'cat',
  ]);

  // Plain HTTP, which also starts kobu: only the redirect, whatever the path.
  for (const path of ['/', '/token']) {
    const res = await plainGet(port, path);
    assert.equal(res.status, 301, `${path}: ${res.status} ${res.body.slice(0, 200)}`);
    assert.equal(res.headers.location, `https://127.0.0.1:${port}/`, path);
    assert.equal(res.body, '', path);
  }
  assert.match(log(), new RegExp(`Open https://127\\.0\\.0\\.1:${port}/ in a browser`));

  const ok = await httpsGet(port, { ca: certs.ca, path: '/token', ...certs.client });
  assert.equal(ok.status, 200);
  assert.equal(ok.body.toString(), '{"token": ""}');
  assert.equal((await httpsGet(port, { ca: certs.ca, ...certs.client })).status, 200);
  for (const who of [{}, certs.stranger])
    await assert.rejects(httpsGet(port, { ca: certs.ca, path: '/token', ...who }), (err) => err.code !== undefined);
  await waitFor(() => /client certificate verification error/.test(log()), { what: () => `the stranger's refusal; log:\n${log()}` });
  assert.equal(log().match(/HTTP \/token - /g)?.length, 1, `only the request with TLS reached the router; log:\n${log()}`);

  proc.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null }, log());
  assert.doesNotMatch(log(), /Sanitizer|runtime error:/);
});

test('a connection passed instead of a listening socket (Accept=yes) ends kobu with one line that says so', async (t) => {
  const port = await freePort();
  const { log } = await activate(t, ['--accept', '-l', `127.0.0.1:${port}`, KOBU_BIN, '-W', 'cat']);
  // the connection starts a kobu of its own, handed only that connection
  const s = net.connect(port, '127.0.0.1');
  s.on('error', () => {});
  t.after(() => s.destroy());
  const line = /^kobu: unusable listening socket from the service manager: .*$/m;
  await waitFor(() => line.test(log()), { what: () => `kobu's complaint; log:\n${log()}` });
  assert.match(log().match(line)[0], /not a listening socket: .*leave out Accept=yes/);
  assert.doesNotMatch(log(), /Socket operation on non-socket|Listening on port/);
});

test('make install puts the binary, the manual page and the units in place; the page renders', () => {
  const dest = tempDir();
  execFileSync('make', ['-C', root, '--no-print-directory', 'install', `DESTDIR=${dest}`, 'PREFIX=/usr/local'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const files = {
    bin: join(dest, 'usr/local/bin/kobu'),
    man: join(dest, 'usr/local/share/man/man1/kobu.1'),
    service: join(dest, 'usr/local/lib/systemd/system/kobu.service'),
    socket: join(dest, 'usr/local/lib/systemd/system/kobu.socket'),
  };
  for (const f of Object.values(files)) assert.ok(existsSync(f), `${f} installed`);
  accessSync(files.bin, constants.X_OK);
  assert.match(readFileSync(files.service, 'utf8'), /^ExecStart=\/usr\/local\/bin\/kobu /m);

  const page = execFileSync('man', ['-l', files.man], { env: { ...process.env, LC_ALL: 'C', MANWIDTH: '200' } }).toString();
  assert.match(page, /^NAME\s+kobu - share a terminal over the web/m);
  assert.match(page, /--drain-timeout SECONDS/);

  // Every option of --help is in the manual, so that the two cannot drift
  // apart (checked on the roff text, which a narrow terminal cannot wrap).
  const { stdout, stderr } = spawnSync(files.bin, ['--help']);
  const options = new Set([...`${stdout}${stderr}`.matchAll(/ --([a-z][a-z0-9-]+)/g)].map((m) => m[1]));
  assert.ok(options.size > 25, `options found in --help: ${[...options]}`);
  const roff = readFileSync(files.man, 'utf8');
  const missing = [...options].filter((o) => !roff.includes(`\\-\\-${o.replaceAll('-', '\\-')}\\fR`));
  assert.deepEqual(missing, [], 'options of --help missing from the manual');
});

test('the unit files pass systemd-analyze verify', () => {
  const prefix = tempDir();
  execFileSync('cmake', ['--install', join(root, 'build'), '--prefix', prefix], { stdio: ['ignore', 'pipe', 'pipe'] });
  const units = join(prefix, 'lib/systemd/system');
  execFileSync('systemd-analyze', ['verify', join(units, 'kobu.socket'), join(units, 'kobu.service')], {
    env: { ...process.env, MANPATH: join(prefix, 'share/man') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
});
