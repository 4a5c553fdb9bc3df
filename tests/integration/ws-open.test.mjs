// Many sessions asked for at the same instant: each gets its command, its
// first output and (when it asked) its identity, whether its start was made
// at once or waited its turn; a start that fails while others wait closes
// only its own connection; nothing is left behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { KOBU_BIN, waitFor, within } from '../lib/kobu.mjs';
import { connect, serve, INPUT, OUTPUT } from '../lib/ws.mjs';

const SESSION_IDENTITY = '3';
const hasPrlimit = spawnSync('prlimit', ['--version']).status === 0;

// JSON_INIT and the first keystrokes in one go, as a client that types at
// once: the input arrives while the session's start may still wait.
function initAndType(client, init, line) {
  client.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, ...init })), { binary: true });
  if (line !== undefined) client.send(INPUT, `${line}\r`);
}

test('sessions opened at the same instant all get their own first output, then leave nothing behind', async (t) => {
  const k = await serve(t, ['-W', '--detach-timeout', '60', 'cat']);
  // libuv keeps a spare descriptor from the first stream on: one session
  // comes and goes before the count.
  const first = await connect(k);
  initAndType(first, {}, 'first');
  await first.waitOutput('first\r\nfirst');
  first.ws.close(1000, 'end');
  await first.waitClose();
  await waitFor(() => k.children().length === 0, { what: 'the first session\'s child to end' });
  const fdsBefore = k.fdCount();
  const count = 48;
  const clients = await Promise.all(Array.from({ length: count }, () => connect(k)));
  // Every other one asks to be resumable: its identity comes once its child runs.
  clients.forEach((c, i) => initAndType(c, i % 2 === 0 ? { resumable: true } : {}, `line-${i}`));
  for (const [i, c] of clients.entries()) await c.waitOutput(`line-${i}\r\nline-${i}\r\n`);
  for (const [i, c] of clients.entries()) {
    const types = c.messages.map((m) => String.fromCharCode(m[0]));
    // The title and the preferences first, then output (after the identity, if any).
    assert.deepEqual(types.slice(0, 2), ['1', '2'], `session ${i}: ${types}`);
    const identity = types.indexOf(SESSION_IDENTITY);
    if (i % 2 === 0) {
      assert.ok(identity > 0 && identity < types.indexOf(OUTPUT), `session ${i}: identity before output: ${types}`);
    } else {
      assert.equal(identity, -1, `session ${i}: no identity unasked`);
    }
    // Each saw its own line only: the echo and cat's copy.
    assert.equal(Buffer.concat(c.payloads(OUTPUT)).toString(), `line-${i}\r\nline-${i}\r\n`);
  }
  assert.equal(k.count('started process'), count + 1);
  // Ended on purpose, so no session stays detached.
  for (const c of clients) c.ws.close(1000, 'end');
  await Promise.all(clients.map((c) => c.waitClose()));
  await waitFor(() => k.children().length === 0, { what: () => `no children left: ${JSON.stringify(k.children())}` });
  await waitFor(() => k.fdCount() === fdsBefore, {
    what: () => `the descriptors to come back to ${fdsBefore} (now ${k.fdCount()})`,
  });
});

test(
  'starts that fail while others wait their turn close their own connection with the reason; the rest run on',
  { skip: !hasPrlimit && 'prlimit is not installed' },
  async (t) => {
    // As an account that runs nothing else here, with room for kobu and
    // three children: the forks beyond them fail with EAGAIN.
    const proc = spawn('prlimit', ['--nproc=4:4', '--', KOBU_BIN, '-p', '0', '-i', '127.0.0.1', '-u', 'games', '-W',
      'sh', '-c', 'echo started; exec sleep 600'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    proc.stdout.on('data', (d) => (log += d));
    proc.stderr.on('data', (d) => (log += d));
    const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
    t.after(async () => {
      proc.kill('SIGINT');
      assert.deepEqual(await within(exited, 60000, 'kobu to end'), { code: 0, signal: null }, log.slice(-2000));
    });
    const port = Number((await waitFor(() => / Listening on port: (\d+)/.exec(log), { what: () => `listening\n${log}` }))[1]);
    const k = { port, wsUrl: `ws://127.0.0.1:${port}` };
    const children = () => spawnSync('pgrep', ['-P', String(proc.pid)], { encoding: 'utf8' }).stdout.trim();

    const count = 16;
    const clients = await Promise.all(Array.from({ length: count }, () => connect(k)));
    const reasons = clients.map((c) => {
      const reason = { text: null };
      c.ws.on('close', (_code, words) => (reason.text = words.toString()));
      return reason;
    });
    clients.forEach((c, i) => initAndType(c, { page: true }, `typed-${i}`));
    await waitFor(() => clients.every((c) => c.closeInfo || c.output().includes('started')), {
      what: () => `every session to start or close: ${clients.map((c) => (c.closeInfo ? 'closed' : c.output().length))}`,
    });
    const failed = clients.filter((c) => c.closeInfo);
    assert.ok(failed.length > 0, 'some starts failed');
    assert.ok(failed.length < count, 'some started');
    for (const [i, c] of clients.entries()) {
      if (!c.closeInfo) continue;
      assert.equal(c.closeInfo.status, 1011, `session ${i}`);
      assert.equal(reasons[i].text, 'could not start the command: Resource temporarily unavailable');
      assert.deepEqual(c.payloads(OUTPUT), [], `session ${i} had no output`);
    }
    assert.equal((log.match(/pty_spawn: /g) || []).length, failed.length, 'each failure logged once');
    // The server goes on: once the sessions that run have ended, a new one
    // has room again.
    for (const c of clients.filter((x) => !x.closeInfo)) await c.terminate();
    await waitFor(() => children() === '', { what: () => `no children left: ${children()}` });
    const late = await connect(k);
    initAndType(late, {}, 'late');
    await late.waitOutput('started');
    await late.terminate();
    await waitFor(() => children() === '', { what: () => `no children left: ${children()}` });
  },
);
