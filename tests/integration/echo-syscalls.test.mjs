// What a keystroke costs the server's loop in system calls, counted with
// strace attached to the running server: an echo that toggles POLLOUT or
// restarts the terminal's reading shows up here as extra epoll_ctl calls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, startSession, INPUT } from '../lib/ws.mjs';
import { straceCounts as counts } from '../lib/strace.mjs';

const ROUNDS = 300;

const strace = spawnSync('strace', ['-V']);

test('an echo costs the server a bounded number of system calls', { skip: strace.status !== 0 && 'strace is not installed' }, async (t) => {
  const k = await serve(t, ['-W', 'sh', '-c', 'stty raw -echo; echo ready; exec cat']);
  const client = await startSession(k);
  await client.waitOutput('ready');
  // Warm-up: the first echoes allocate buffers and settle the poller.
  for (let i = 0; i < 20; i++) {
    const have = client.outputBytes().length;
    client.send(INPUT, 'x');
    await waitFor(() => client.outputBytes().length > have, { interval: 1, what: `warm-up echo ${i}` });
  }

  // The loop's thread only: the server's main thread is the event loop.
  const file = join(tempDir(), 'strace');
  const tracer = spawn('strace', ['-c', '-o', file, '-p', String(k.pid)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  tracer.stderr.on('data', (d) => (log += d));
  const ended = new Promise((r) => tracer.on('exit', r));
  t.after(() => tracer.kill('SIGKILL'));
  const attached = await waitFor(() => /attached/.test(log) || (tracer.exitCode !== null && 'exited'), {
    what: `strace to attach; it said: ${log}`,
  });
  if (attached === 'exited') {
    t.skip(`strace cannot attach here: ${log.trim()}`);
    return;
  }

  for (let i = 0; i < ROUNDS; i++) {
    const have = client.outputBytes().length;
    client.send(INPUT, 'x');
    await waitFor(() => client.outputBytes().length > have, { interval: 1, what: `echo ${i} back` });
  }
  tracer.kill('SIGINT');
  await ended;
  const calls = counts(file);
  const total = Object.values(calls).reduce((a, b) => a + b, 0);
  const detail = JSON.stringify(calls);
  // About 10 per echo and 2 epoll_ctl; toggling POLLOUT and the terminal's
  // reading for every echo made it 14 and 6.
  assert.ok((calls.epoll_ctl ?? 0) <= 3 * ROUNDS, `epoll_ctl per echo: ${(calls.epoll_ctl ?? 0) / ROUNDS}; ${detail}`);
  assert.ok(total <= 12 * ROUNDS, `system calls per echo: ${total / ROUNDS}; ${detail}`);
  assert.equal(client.outputBytes().toString().slice(-ROUNDS), 'x'.repeat(ROUNDS));
});
