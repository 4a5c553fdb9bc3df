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
  // The address sanitizer's allocator maps fresh memory while its
  // quarantine fills; the server itself maps nothing per echo.
  const total = Object.entries(calls)
    .filter(([name]) => name !== 'mmap' && name !== 'munmap')
    .reduce((a, [, n]) => a + n, 0);
  const detail = JSON.stringify(calls);
  // About 8 per echo: one read of the terminal and no poll of the socket
  // before a one-byte send, and 2 epoll_ctl. Toggling POLLOUT and the
  // terminal's reading for every echo made it 14 and 6; a second read that
  // finds the terminal empty and a poll for room made it 10.
  const per = (name) => (calls[name] ?? 0) / ROUNDS;
  assert.ok(per('epoll_ctl') <= 3, `epoll_ctl per echo: ${per('epoll_ctl')}; ${detail}`);
  assert.ok(per('read') <= 1.5, `reads per echo: ${per('read')}; ${detail}`);
  assert.ok(per('poll') <= 0.5, `polls per echo: ${per('poll')}; ${detail}`);
  assert.ok(total <= 9 * ROUNDS, `system calls per echo: ${total / ROUNDS}; ${detail}`);
  assert.equal(client.outputBytes().toString().slice(-ROUNDS), 'x'.repeat(ROUNDS));
});
