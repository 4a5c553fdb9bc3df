// Connections that never finish a request must not lock others out: idle
// and slow clients, a full descriptor table, and many connections from one
// address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { KOBU_BIN, waitFor } from '../lib/kobu.mjs';
import { serve, startSession, tryConnect } from '../lib/ws.mjs';

// Opens n TCP connections and resolves once all are connected (or refused).
async function openSockets(port, n, onConnect = () => {}) {
  const socks = [];
  await Promise.all(
    Array.from({ length: n }, () => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.on('connect', () => {
        onConnect(s);
        resolve();
      });
      s.on('error', resolve);
      s.on('close', resolve);
      s.resume();
      socks.push(s);
    })),
  );
  return socks;
}

async function getToken(port) {
  const res = await fetch(`http://127.0.0.1:${port}/token`, { signal: AbortSignal.timeout(30000) });
  return res.status;
}

// CPU seconds the process has used (user + system).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

test('1,000 idle connections and 300 slow clients leave the token and new sessions served', async (t) => {
  const k = await serve(t, ['-W', 'cat']);
  const idle = await openSockets(k.port, 1000);
  // Slow clients send a request's headers a byte at a time.
  const timers = [];
  const slow = await openSockets(k.port, 300, (s) => {
    const text = `GET /token HTTP/1.1\r\nHost: x\r\nX-Slow: ${'a'.repeat(500)}`;
    let i = 0;
    timers.push(setInterval(() => !s.destroyed && s.write(text[i++ % text.length]), 200));
  });
  t.after(() => {
    timers.forEach(clearInterval);
    [...idle, ...slow].forEach((s) => s.destroy());
  });
  assert.equal(await getToken(k.port), 200);
  const client = await startSession(k);
  client.send('0', 'still-served\r');
  await client.waitOutput(/still-served[\s\S]*still-served/);
  await client.close();
  // The slow ones lose their connections once their headers are overdue.
  await waitFor(() => slow.every((s) => s.destroyed || s.readyState === 'closed'), {
    timeout: 60000,
    what: 'the slow clients to be cut off',
  });
});

test('with the descriptor table full, kobu refuses without spinning and serves again afterwards', async (t) => {
  const proc = spawn('sh', ['-c', 'ulimit -n 64 && exec "$0" "$@"', KOBU_BIN, '-p', '0', '-i', '127.0.0.1', '-W', 'cat'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  proc.stdout.on('data', (d) => (log += d));
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  t.after(async () => {
    proc.kill('SIGINT');
    const end = await exited;
    assert.deepEqual(end, { code: 0, signal: null }, log.slice(-3000));
  });
  const port = Number((await waitFor(() => /Listening on port: (\d+)/.exec(log), { what: `listening\n${log}` }))[1]);
  const k = { port, wsUrl: `ws://127.0.0.1:${port}` };

  // Sessions take descriptors for their children too: open them until kobu
  // declines one more, then press on with bare connections.
  const sessions = [];
  for (let i = 0; i < 40 && !/too few descriptors left|descriptors left under/.test(log); i++) {
    const r = await tryConnect(k);
    if (!r.client) continue;
    r.client.init();
    await waitFor(() => r.client.messages.length >= 2 || r.client.closeInfo, { what: `session ${i}\n${log}` });
    sessions.push(r.client);
  }
  const pressure = await openSockets(port, 200);
  const cpu0 = cpuSeconds(proc.pid);
  const wall0 = Date.now();
  // A burst of new connections while the table is full.
  const more = await openSockets(port, 100);
  await new Promise((r) => setTimeout(r, 3000));
  const busy = (cpuSeconds(proc.pid) - cpu0) / ((Date.now() - wall0) / 1000);
  assert.ok(busy < 0.5, `kobu used ${(busy * 100).toFixed(0)}% of a core while refusing`);
  assert.match(log, /refusing connections: fewer than \d+ descriptors left/);

  [...pressure, ...more].forEach((s) => s.destroy());
  await Promise.all(sessions.map((c) => c.terminate()));
  assert.equal(await waitFor(async () => (await getToken(port).catch(() => 0)) === 200, { what: 'the token again' }), true);
  const client = await startSession(k);
  client.send('0', 'after-pressure\r');
  await client.waitOutput(/after-pressure[\s\S]*after-pressure/);
  await client.close();
});

// Connections from a peer that is not loopback need an address of their
// own: a private network namespace gives one without touching the host.
const canUnshare = spawnSync('unshare', ['-n', 'true']).status === 0;

test('one address may hold 64 connections; loopback is not bounded', { skip: !canUnshare && 'needs unshare -n (root)' }, async () => {
  const script = `
    import net from 'node:net';
    const port = Number(process.env.PORT);
    const open = (host) => new Promise((resolve) => {
      const s = net.connect({ port, host, localAddress: host });
      s.on('connect', () => {
        // A refused connection is closed by the server at once.
        const t = setTimeout(() => resolve({ s, open: true }), 1500);
        s.on('close', () => { clearTimeout(t); resolve({ s, open: false }); });
      });
      s.on('error', () => resolve({ s, open: false }));
    });
    const peer = await Promise.all(Array.from({ length: 80 }, () => open('10.99.0.1')));
    const loop = await Promise.all(Array.from({ length: 80 }, () => open('127.0.0.1')));
    const count = (list) => list.filter((r) => r.open).length;
    const first = [count(peer), count(loop)];
    peer.forEach((r) => r.s.destroy());
    await new Promise((r) => setTimeout(r, 500));
    const again = await Promise.all(Array.from({ length: 10 }, () => open('10.99.0.1')));
    console.log(JSON.stringify({ peer: first[0], loop: first[1], again: count(again) }));
    process.exit(0);
  `;
  const sh = `
    ip link set lo up && ip addr add 10.99.0.1/32 dev lo || exit 3
    "$0" -p 0 -i 0.0.0.0 cat > "$TMP_LOG" 2>&1 &
    k=$!
    for i in $(seq 200); do grep -q 'Listening on port' "$TMP_LOG" && break; sleep 0.1; done
    port=$(sed -n 's/.*Listening on port: \\([0-9]*\\).*/\\1/p' "$TMP_LOG")
    PORT=$port node --input-type=module -e "$SCRIPT"
    kill -INT $k; wait $k`;
  const env = { ...process.env, SCRIPT: script, TMP_LOG: `/tmp/kobu-peer-${process.pid}.log` };
  const r = spawnSync('unshare', ['-n', 'sh', '-c', sh, KOBU_BIN], { env, encoding: 'utf8', timeout: 120000 });
  const result = JSON.parse(r.stdout.trim().split('\n').at(-1) || '{}');
  assert.deepEqual(result, { peer: 64, loop: 80, again: 10 }, `${r.stdout}\n${r.stderr}\n${readFileSync(env.TMP_LOG, 'utf8').slice(-2000)}`);
});
