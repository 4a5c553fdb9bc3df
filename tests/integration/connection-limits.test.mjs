// Limits that decide whether many connections lock others out: the
// descriptor limit kobu runs under, and the per-peer bound for IPv6 peers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { KOBU_BIN, waitFor, within } from '../lib/kobu.mjs';
import { startSession } from '../lib/ws.mjs';

// Opens n TCP connections and resolves once each is connected or gone.
async function openSockets(port, n) {
  const socks = [];
  await Promise.all(
    Array.from({ length: n }, () => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.on('connect', resolve);
      s.on('error', resolve);
      s.on('close', resolve);
      s.resume();
      socks.push(s);
    })),
  );
  return socks;
}

const hasPrlimit = spawnSync('prlimit', ['--version']).status === 0;

test('under a soft descriptor limit of 1,024, 1,100 idle connections leave the token and a new session served',
  { skip: !hasPrlimit && 'prlimit is not installed' }, async (t) => {
    const proc = spawn('prlimit', ['--nofile=1024:16384', '--', KOBU_BIN, '-p', '0', '-i', '127.0.0.1', '-d', '15',
      '-W', 'sh', '-c', 'ulimit -Sn; exec cat'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    proc.stdout.on('data', (d) => (log += d));
    proc.stderr.on('data', (d) => (log += d));
    const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
    const idle = [];
    t.after(async () => {
      idle.forEach((s) => s.destroy());
      proc.kill('SIGINT');
      await within(exited, 60000, 'kobu to end');
    });
    const port = Number((await waitFor(() => /Listening on port: (\d+)/.exec(log), { what: () => `listening\n${log}` }))[1]);
    assert.match(log, /descriptor limit: 16384 \(hard limit 16384\)/);
    const k = { port, wsUrl: `ws://127.0.0.1:${port}` };

    idle.push(...(await openSockets(port, 1100)));
    // Every one of them is still open: none was refused for lack of descriptors.
    await waitFor(() => idle.every((s) => !s.destroyed) && readdirSync(`/proc/${proc.pid}/fd`).length > 1100,
      { what: () => `kobu to hold the 1,100 connections\n${log.slice(-2000)}` });
    const res = await fetch(`http://127.0.0.1:${port}/token`, { signal: AbortSignal.timeout(30000) });
    assert.equal(res.status, 200);
    const client = await startSession(k);
    // The command gets the soft limit kobu was started with.
    await client.waitOutput(/^1024\r?$/m);
    client.send('0', 'still-served\r');
    await client.waitOutput(/still-served[\s\S]*still-served/);
    await client.close();
    assert.ok(idle.every((s) => !s.destroyed), 'the idle connections are all still open');
    assert.doesNotMatch(log, /refusing connections/);
  });

// Peers with addresses of their own need a private network namespace; its
// loopback takes any address without touching the host.
const canUnshare = spawnSync('unshare', ['-n', 'true']).status === 0;

test('IPv6 peers are bounded per /64, IPv4-mapped ones per IPv4 address', { skip: !canUnshare && 'needs unshare -n (root)' }, async (t) => {
  // Each group connects `per` times from each of its addresses at once;
  // the count is of connections the server kept open.
  const script = `
    import net from 'node:net';
    const port = Number(process.env.PORT);
    // A kept connection answers a probe and stays open (kept alive); a
    // refused one is closed at accept and answers nothing.
    const open = (host, localAddress) => new Promise((resolve) => {
      const s = net.connect({ port, host, localAddress });
      s.on('connect', () => s.write('GET /healthz HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n'));
      s.on('data', (d) => resolve({ s, open: /^HTTP\\/1\\.1 200/.test(String(d)) }));
      s.on('close', () => resolve({ s, open: false }));
      s.on('error', () => resolve({ s, open: false }));
    });
    const groups = {
      oneSlash64: { host: '::1', from: Array.from({ length: 50 }, (_, i) => 'fd00:1::' + (i + 1).toString(16)), per: 2 },
      otherSlash64: { host: '::1', from: ['fd00:2::1'], per: 10 },
      mappedA: { host: '10.99.0.9', from: ['10.99.0.1'], per: 70 },
      mappedB: { host: '10.99.0.9', from: ['10.99.0.2'], per: 70 },
    };
    const result = {};
    const all = [];
    for (const [name, g] of Object.entries(groups)) {
      const list = await Promise.all(g.from.flatMap((a) => Array.from({ length: g.per }, () => open(g.host, a))));
      all.push(...list);
      result[name] = list.filter((r) => r.open).length;
    }
    all.forEach((r) => r.s.destroy());
    console.log(JSON.stringify(result));
    process.exit(0);
  `;
  // The server listens on ::1 and 10.99.0.9 through one dual-stack socket.
  const sh = `
    ip link set lo up || exit 3
    for i in $(seq 1 50); do ip -6 addr add fd00:1::$(printf %x $i)/128 dev lo || exit 3; done
    ip -6 addr add fd00:2::1/128 dev lo && ip addr add 10.99.0.1/32 dev lo && ip addr add 10.99.0.2/32 dev lo &&
      ip addr add 10.99.0.9/32 dev lo || exit 3
    "$0" -6 -p 0 cat > "$TMP_LOG" 2>&1 &
    k=$!
    for i in $(seq 200); do grep -q 'Listening on port' "$TMP_LOG" && break; sleep 0.1; done
    port=$(sed -n 's/.*Listening on port: \\([0-9]*\\).*/\\1/p' "$TMP_LOG")
    PORT=$port node --input-type=module -e "$SCRIPT"
    kill -INT $k; wait $k`;
  const env = { ...process.env, SCRIPT: script, TMP_LOG: `/tmp/kobu-peer6-${process.pid}.log` };
  const r = spawnSync('unshare', ['-n', 'sh', '-c', sh, KOBU_BIN], { env, encoding: 'utf8', timeout: 120000 });
  const log = (() => { try { return readFileSync(env.TMP_LOG, 'utf8'); } catch { return ''; } })();
  rmSync(env.TMP_LOG, { force: true });
  if (r.status === 3) {
    t.skip(`cannot add addresses in a private network namespace: ${r.stderr.trim()}`);
    return;
  }
  const result = JSON.parse(r.stdout.trim().split('\n').at(-1) || '{}');
  assert.deepEqual(result, { oneSlash64: 64, otherSlash64: 10, mappedA: 64, mappedB: 64 }, `${r.stdout}\n${r.stderr}\n${log.slice(-2000)}`);
  assert.match(log, /refusing connections from fd00:1::\/64: it holds 64 already/);
});

// A peer's count goes down when its connection closes, whatever takes the
// descriptor number next: here the pseudo-terminals of 40 sessions, which
// once kept the peer's old numbers, and so its count, from ever coming back.
test('a peer whose connections closed may hold 64 again while sessions take their descriptors', { skip: !canUnshare && 'needs unshare -n (root)' }, async (t) => {
  const script = `
    import net from 'node:net';
    import { createRequire } from 'node:module';
    const WebSocket = createRequire(process.env.TESTS + '/package.json')('ws');
    const port = Number(process.env.PORT);
    const open = () => new Promise((resolve) => {
      const s = net.connect({ port, host: '10.99.0.9', localAddress: '10.99.0.1' });
      s.on('connect', () => s.write('GET /healthz HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n'));
      s.on('data', (d) => resolve({ s, open: /^HTTP\\/1\\.1 200/.test(String(d)) }));
      s.on('close', () => resolve({ s, open: false }));
      s.on('error', () => resolve({ s, open: false }));
    });
    // Holds 64 connections; resolves with how many the server kept, all closed again.
    const round = async () => {
      const list = await Promise.all(Array.from({ length: 64 }, open));
      await Promise.all(list.map((r) => new Promise((done) => {
        if (r.s.closed) return done();
        r.s.on('close', done);
        r.s.destroy();
      })));
      return list.filter((r) => r.open).length;
    };
    const result = { first: await round() };
    const sessions = [];
    for (let i = 0; i < 40; i++) {
      const ws = new WebSocket('ws://127.0.0.1:' + port + '/ws', 'tty');
      await new Promise((r) => ws.on('open', r));
      ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24 })));
      await new Promise((r) => ws.once('message', r));
      sessions.push(ws);
    }
    // The closes of the first round reach the server in their own time:
    // the peer is given a few tries.
    for (let i = 0; i < 20 && result.again !== 64; i++) {
      result.again = await round();
      await new Promise((r) => setTimeout(r, 250));
    }
    sessions.forEach((w) => w.terminate());
    console.log(JSON.stringify(result));
    process.exit(0);
  `;
  const sh = `
    ip link set lo up && ip addr add 10.99.0.1/32 dev lo && ip addr add 10.99.0.9/32 dev lo || exit 3
    "$0" -p 0 -W cat > "$TMP_LOG" 2>&1 &
    k=$!
    for i in $(seq 200); do grep -q 'Listening on port' "$TMP_LOG" && break; sleep 0.1; done
    port=$(sed -n 's/.*Listening on port: \\([0-9]*\\).*/\\1/p' "$TMP_LOG")
    PORT=$port node --input-type=module -e "$SCRIPT"
    kill -INT $k; wait $k`;
  const tests = new URL('../', import.meta.url).pathname;
  const env = { ...process.env, SCRIPT: script, TESTS: tests, TMP_LOG: `/tmp/kobu-peer-reuse-${process.pid}.log` };
  const r = spawnSync('unshare', ['-n', 'sh', '-c', sh, KOBU_BIN], { env, encoding: 'utf8', timeout: 120000 });
  const log = (() => { try { return readFileSync(env.TMP_LOG, 'utf8'); } catch { return ''; } })();
  rmSync(env.TMP_LOG, { force: true });
  if (r.status === 3) {
    t.skip(`cannot add addresses in a private network namespace: ${r.stderr.trim()}`);
    return;
  }
  const result = JSON.parse(r.stdout.trim().split('\n').at(-1) || '{}');
  assert.deepEqual(result, { first: 64, again: 64 }, `${r.stdout}\n${r.stderr}\n${log.slice(-2000)}`);
});
