// Limits that keep one client from hurting the server or other sessions:
// message size, memory under a flood, flow control, and clean-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { KOBU_BIN, tempDir, waitFor } from '../lib/kobu.mjs';
import { connect, serve, startSession, INPUT, PAUSE, RESUME } from '../lib/ws.mjs';

const MiB = 1024 * 1024;

// Bytes the process has written so far, or null once it is gone.
function written(pid) {
  try {
    return Number(/wchar:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
  } catch {
    return null;
  }
}

// INPUT is no message that is put together: it goes to the child as it
// arrives, in whatever fragments, so it has no size limit.
test('an INPUT message far over the limit reaches the child whole, in one message or in fragments', async (t) => {
  const size = 4 * MAX_MESSAGE + 1;
  const k = await serve(t, ['-W', 'sh', '-c', `stty raw -echo; echo ready; while :; do head -c ${size} | cksum; done`]);
  const client = await startSession(k);
  await client.waitOutput('ready');
  const data = Buffer.from(randomBytes(size / 2 + 1).toString('hex').slice(0, size));
  const sum = execFileSync('cksum', { input: data }).toString().trim().split(' ')[0];
  client.send(INPUT, data);
  await client.waitOutput(new RegExp(`${sum} ${size}[\\s\\S]*`));
  // The same bytes in fragments, the type byte alone in the first.
  client.ws.send(Buffer.from(INPUT), { binary: true, fin: false });
  for (let i = 0; i < size; i += 100000) client.ws.send(data.subarray(i, i + 100000), { fin: i + 100000 >= size });
  await waitFor(() => client.output().split(`${sum} ${size}`).length === 3, { what: 'the second checksum' });
  assert.equal(k.count('WS message larger'), 0);
  await client.close();
});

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

// Every message but INPUT is put together before it is acted on.
const MAX_MESSAGE = 256 * 1024;

test('a message over 256 KiB closes only its own connection, with 1009', async (t) => {
  const k = await serve(t, ['-W', 'cat']);
  const other = await startSession(k);
  const cases = [
    { size: MAX_MESSAGE, status: undefined },
    { size: MAX_MESSAGE + 1, status: 1009 },
  ];
  for (const c of cases) {
    const client = await startSession(k);
    const warnings = k.count('ignored unknown message type: 9');
    const message = Buffer.alloc(c.size, 'z');
    message[0] = '9'.charCodeAt(0);
    client.ws.send(message, { binary: true });
    if (c.status === undefined) {
      await waitFor(() => k.count('ignored unknown message type: 9') > warnings, { what: 'the largest message' });
      client.send(INPUT, 'still-open\r');
      await client.waitOutput(/still-open[\s\S]*still-open/);
    } else {
      assert.deepEqual(await client.waitClose({ timeout: 60000 }), { status: c.status });
      await k.waitLog(new RegExp(`W: session \\d+: WS message larger than ${MAX_MESSAGE} bytes`));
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

test('input for a child that does not read stops at about 1 MiB, and every byte arrives once it reads', async (t) => {
  const dir = tempDir();
  const gate = join(dir, 'gate');
  const out = join(dir, 'out');
  execFileSync('mkfifo', [gate]);
  const total = 48 * MiB;
  // The child takes no input until the gate opens, then copies all of it.
  const k = await serve(t, ['-W', 'sh', '-c', `stty raw -echo; echo ready; read g < ${gate}; exec head -c ${total} > ${out}`]);
  const client = await startSession(k);
  await client.waitOutput('ready');
  const before = k.rssKiB();
  const data = Buffer.from(randomBytes(total / 2).toString('hex'));
  const piece = 64 * 1024;
  for (let i = 0; i < total; i += piece) client.send(INPUT, data.subarray(i, i + piece));
  // Either the server stops reading (the client cannot get its bytes out)
  // or it takes them all in; only the first keeps its memory bounded.
  await waitFor(() => client.ws.bufferedAmount > total / 2 || k.rssKiB() - before > 40 * 1024, {
    timeout: 60000,
    what: `the server to stop reading or grow (buffered ${client.ws.bufferedAmount}, grown ${k.rssKiB() - before} KiB)`,
  });
  const grown = k.rssKiB() - before;
  assert.ok(grown < 16 * 1024, `resident memory grew by ${grown} KiB while the child did not read`);
  // Longer than the library's hang-up time for a connection that answers no
  // ping (10 s): a paused session is still there afterwards.
  await new Promise((r) => setTimeout(r, 12000));
  assert.ok(client.open, `the session survives a child that takes its time: ${JSON.stringify(client.closeInfo)}`);
  execFileSync('sh', ['-c', `echo go > ${gate}`]);
  await waitFor(() => existsSync(out) && statSync(out).size === total, {
    timeout: 120000,
    what: `all ${total} bytes to reach the child (${existsSync(out) ? statSync(out).size : 0})`,
  });
  const digest = (b) => createHash('sha256').update(b).digest('hex');
  assert.equal(digest(readFileSync(out)), digest(data), 'the child got every byte, in order');
  await client.close();
});

// The release binary: an address-space limit and the sanitizer's shadow
// memory do not go together.
const RELEASE_BIN = KOBU_BIN.includes('build-asan') || KOBU_BIN.includes('build-tsan')
  ? join(dirname(dirname(KOBU_BIN)), 'build', 'kobu')
  : KOBU_BIN;

test('frames that announce 1 TiB cost only the bytes that came, under a 256 MiB address-space limit', { skip: !existsSync(RELEASE_BIN) && 'no release build' }, async (t) => {
  const proc = spawn('sh', ['-c', 'ulimit -v 262144 && exec "$0" "$@"', RELEASE_BIN, '-p', '0', '-i', '127.0.0.1', '-W', 'cat'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  t.after(async () => {
    proc.kill('SIGINT');
    assert.deepEqual(await exited, { code: 0, signal: null }, log.slice(-3000));
  });
  const port = Number((await waitFor(() => /Listening on port: (\d+)/.exec(log), { what: `listening\n${log}` }))[1]);
  const k = { port, wsUrl: `ws://127.0.0.1:${port}` };
  const clients = [];
  for (let i = 0; i < 100; i++) {
    const c = await connect(k);
    // A masked binary frame whose header announces 2^40 bytes, then 1 KiB of it.
    const header = Buffer.alloc(14);
    header[0] = 0x82;
    header[1] = 0xff;
    header.writeBigUInt64BE(1n << 40n, 2);
    const body = Buffer.alloc(1024, 0x39);
    c.ws._socket.write(Buffer.concat([header, body]));
    clients.push(c);
  }
  const session = await startSession(k);
  session.send(INPUT, 'served-after-huge-frames\r');
  await session.waitOutput(/served-after-huge-frames[\s\S]*served-after-huge-frames/);
  assert.equal(proc.exitCode, null, 'the server is still running');
  await Promise.all(clients.map((c) => c.terminate()));
  await session.close();
});
