// Limits that decide whether many connections lock others out: the
// descriptor limit kobu runs under, and the per-peer bound for IPv6 peers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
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
