// How the server tells a live browser from a dead one: a page that is busy
// working through a backlog, or a client whose paste the command takes in
// slowly, answers pings late, but what it sends shows that it is there; a
// client that leaves while the server is not reading it is still noticed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir, waitFor } from '../lib/kobu.mjs';
import { alive, MiB, pausedSession, STUCK } from '../lib/paused.mjs';
import { INPUT, RESUME, serve, startSession, tryConnect } from '../lib/ws.mjs';

test('flow-control messages keep a client that answers no ping connected; once they stop it is hung up', async (t) => {
  // a ping after 1 s without proof of life, the hang-up 7 s after that
  const k = await serve(t, ['-P', '1', 'cat']);
  const client = await startSession(k, { wsOptions: { autoPong: false } });
  const hangUpAfter = 8000;

  // RESUME every half second, for longer than the hang-up time
  const until = Date.now() + hangUpAfter + 4000;
  while (Date.now() < until && client.open) {
    client.send(RESUME);
    await new Promise((r) => setTimeout(r, 500));
  }
  assert.equal(client.closeInfo, null, `the connection ended while the client sent RESUME; log:\n${k.log.slice(-2000)}`);

  // silent and deaf: the server gives up on it
  await client.waitClose();
  await k.waitLog(/WS closed from/);
});

test('a paused session whose client leaves ends its child, and its -m slot comes back', async (t) => {
  const k = await serve(t, ['-W', '-m', '2', '--close-timeout', '1', ...STUCK]);
  const cases = {
    // a close frame, then (as a client that gives up waiting for the answer
    // does) the end of the connection
    closes: async (c) => { c.ws.close(); await c.closed; },
    drops: (c) => c.terminate(),
  };
  const sessions = await Promise.all(Object.keys(cases).map((name) =>
    pausedSession(k, name === 'closes' ? { closeTimeout: 2000 } : {})));
  const refused = await tryConnect(k);
  assert.ok(refused.refused, 'both slots are taken');
  await Promise.all(Object.entries(cases).map(async ([name, leave], i) => {
    await leave(sessions[i].client);
    // the ping timeout (10 s) and the close timeout bound it; the wait is
    // generous for a loaded machine
    await waitFor(() => !alive(sessions[i].pid), {
      timeout: 60000,
      what: `${name}: the child ${sessions[i].pid} to end; log:\n${k.log.slice(-1500)}`,
    });
  }));
  const again = await Promise.all([startSession(k), startSession(k)]);
  for (const c of again) await c.waitOutput(/ready:\d+;/);
  await Promise.all(again.map((c) => c.close()));
});

const canUnshare = spawnSync('unshare', ['-n', 'true']).status === 0;

test('a paused session whose client vanishes from the network ends its child, and its slot comes back', { skip: !canUnshare && 'needs unshare -n (root)' }, () => {
  const script = join(dirname(fileURLToPath(import.meta.url)), '../lib/vanish-client.mjs');
  const r = spawnSync('unshare', ['-n', process.execPath, script], { encoding: 'utf8', timeout: 180000 });
  const line = r.stdout.trim().split('\n').at(-1) || '{}';
  let result = {};
  try {
    result = JSON.parse(line);
  } catch {
    // shown below
  }
  const { log, ...verdict } = result;
  assert.deepEqual(verdict, { ended: true, again: true, code: 0 }, `${r.stdout}\n${r.stderr}\n${log ?? ''}`);
});

test('a 32 MiB paste into a command that reads 64 KiB every 0.1 s keeps its session, and every byte arrives', async (t) => {
  const out = join(tempDir(), 'out');
  const total = 32 * MiB;
  const script = `stty raw -echo; : > ${out}; echo ready; ` +
    `while [ $(stat -c %s ${out}) -lt ${total} ]; do head -c 65536 >> ${out}; sleep 0.1; done; ` +
    `echo "got:$(stat -c %s ${out});"; exec sleep 100000`;
  const k = await serve(t, ['-W', '--close-timeout', '1', 'sh', '-c', script]);
  const client = await startSession(k);
  await client.waitOutput('ready');
  const data = Buffer.from(randomBytes(total / 2).toString('hex'));
  for (let i = 0; i < total; i += 64 * 1024) client.send(INPUT, data.subarray(i, i + 64 * 1024));
  // the pong the client owes waits behind the paste for most of a minute
  await client.waitOutput(/got:\d+;/, { timeout: 300000 });
  assert.equal(client.closeInfo, null);
  const digest = (b) => createHash('sha256').update(b).digest('hex');
  assert.equal(digest(readFileSync(out)), digest(data), 'the command got every byte, in order');
  await client.close();
});
