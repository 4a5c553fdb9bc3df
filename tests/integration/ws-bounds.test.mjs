// Limits that keep one client from hurting the server or other sessions:
// message size, memory under a flood, flow control, and clean-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, startSession, INPUT, PAUSE, RESUME } from '../lib/ws.mjs';

const MiB = 1024 * 1024;

// Bytes the process has written so far, or null once it is gone.
function written(pid) {
  try {
    return Number(/wchar:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
  } catch {
    return null;
  }
}

// Waits until the process has ended or has written nothing new over several
// polls in a row (it is blocked on a full terminal). Returns true when it is
// still there.
async function waitStalled(pid) {
  let last = -1;
  let same = 0;
  await waitFor(
    () => {
      const now = written(pid);
      if (now === null) return true;
      same = now === last ? same + 1 : 0;
      last = now;
      return same >= 10;
    },
    { timeout: 60000, interval: 100, what: `process ${pid} to stall or end` },
  );
  return written(pid) !== null;
}

test('a message over 16 MiB closes only its own connection, with 1009', async (t) => {
  const k = await serve(t, ['-W', 'cat']);
  const other = await startSession(k);
  const cases = [
    { size: 16 * MiB, status: undefined },
    { size: 16 * MiB + 1, status: 1009 },
  ];
  for (const c of cases) {
    const client = await startSession(k);
    const warnings = k.count('ignored unknown message type: 9');
    const message = Buffer.alloc(c.size, 'z');
    message[0] = '9'.charCodeAt(0);
    client.ws.send(message, { binary: true });
    if (c.status === undefined) {
      await waitFor(() => k.count('ignored unknown message type: 9') > warnings, { what: 'the 16 MiB message' });
      client.send(INPUT, 'still-open\r');
      await client.waitOutput(/still-open[\s\S]*still-open/);
    } else {
      assert.deepEqual(await client.waitClose({ timeout: 60000 }), { status: c.status });
      await k.waitLog(/W: WS message larger than 16777216 bytes/);
    }
  }
  other.send(INPUT, 'other-session\r');
  await other.waitOutput(/other-session[\s\S]*other-session/);
});

test('a client that stops reading while its child floods leaves the server\'s memory flat', async (t) => {
  const k = await serve(t, ['head', '-c', String(256 * MiB), '/dev/zero']);
  const client = await startSession(k);
  client.ws._socket.pause();
  const pid = Number((await k.waitLog(/started process, pid: (\d+)/))[1]);
  const before = k.rssKiB();
  assert.ok(await waitStalled(pid), 'the child is held back instead of writing everything');
  const grown = k.rssKiB() - before;
  assert.ok(grown < 64 * 1024, `resident memory grew by ${grown} KiB`);
  assert.ok(written(pid) < 64 * MiB, `the child wrote ${written(pid)} bytes`);
  client.ws._socket.resume();
  await client.terminate();
});

// Direct children of a process.
function childrenOf(pid) {
  const kids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) kids.push(Number(entry));
    } catch {
      // gone while we looked
    }
  }
  return kids;
}

test('PAUSE holds the output back until RESUME, and nothing is lost', async (t) => {
  // After a line of input the child prints 200000 lines, then marks its end.
  const done = join(tempDir(), 'done');
  const k = await serve(t, ['-W', 'sh', '-c', `stty -echo; echo ready; read x; seq 200000; touch ${done}; echo finished`]);
  const client = await startSession(k);
  await client.waitOutput('ready');
  const pid = Number((await k.waitLog(/started process, pid: (\d+)/))[1]);
  client.send(PAUSE);
  client.send(INPUT, '\r');
  const seqPid = await waitFor(() => childrenOf(pid)[0] || (existsSync(done) && -1), { what: 'seq to start' });
  assert.ok(await waitStalled(seqPid), 'seq is held back while paused');
  assert.equal(existsSync(done), false);
  client.send(RESUME);
  assert.deepEqual(await client.waitClose({ timeout: 60000 }), { status: 1000 });
  const lines = client.output().split('\r\n');
  assert.equal(lines[0], 'ready');
  assert.equal(lines.slice(1, -2).join(','), Array.from({ length: 200000 }, (_, i) => i + 1).join(','));
  assert.equal(lines.at(-2), 'finished');
});

test('RESUME while output flows starts no second read: every line once and in order', async (t) => {
  const k = await serve(t, ['seq', '200000']);
  const client = await startSession(k);
  const spam = setInterval(() => {
    if (client.open) for (let i = 0; i < 20; i++) client.send(RESUME);
  }, 1);
  t.after(() => clearInterval(spam));
  assert.deepEqual(await client.waitClose({ timeout: 60000 }), { status: 1000 });
  clearInterval(spam);
  const lines = client.output().split('\r\n');
  assert.equal(lines.pop(), '');
  assert.equal(lines.join(','), Array.from({ length: 200000 }, (_, i) => i + 1).join(','));
});

test('300 connect/close cycles leave no zombie and no extra descriptor', async (t) => {
  const k = await serve(t, ['sh', '-c', 'echo hi; sleep 30']);
  const cycle = async (i) => {
    const client = await startSession(k);
    if (i % 3 === 0) await client.waitOutput('hi');
    if (i % 3 === 2) await client.terminate();
    else await client.close();
  };
  await cycle(0);
  await waitFor(() => k.children().length === 0, { what: 'the first child to go' });
  const baseline = k.fdCount();
  for (let i = 0; i < 300; i += 10) {
    await Promise.all(Array.from({ length: 10 }, (_, j) => cycle(i + j)));
  }
  await waitFor(() => k.count('process killed with signal') === 301, {
    timeout: 60000,
    what: () => `every child to be reaped (${k.count('process killed with signal')})`,
  });
  await waitFor(() => k.children().length === 0, { what: () => `no children left: ${JSON.stringify(k.children())}` });
  await waitFor(() => k.fdCount() === baseline, {
    what: () => `descriptors back at ${baseline}: ${k.fdCount()} ${JSON.stringify(k.fds())}`,
  });
  const counts = [...k.log.matchAll(/WS closed from .*, clients: (\d+)/g)].map((m) => Number(m[1]));
  assert.equal(counts.length, 301);
  assert.equal(counts.at(-1), 0);
});
