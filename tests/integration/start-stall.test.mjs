// A command whose start stalls (its file lies on a file system that does not
// answer) holds up only its own session: the others echo and /healthz
// answers meanwhile, and a start that never reaches its exec ends its
// session as timed out. The command lives on a small FUSE file system whose
// opens can be held up (tests/lib/stall_fs.py).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, within } from '../lib/kobu.mjs';
import { mountStallFs } from '../lib/stall.mjs';
import { connect, INPUT, serve, startSession } from '../lib/ws.mjs';

// Round trip of a line typed into a session, in ms.
async function echoMs(client, word) {
  const at = Date.now();
  client.send(INPUT, `${word}\r`);
  await client.waitOutput(word);
  return Date.now() - at;
}

async function healthzMs(k) {
  const at = Date.now();
  const res = await fetch(`${k.url}/healthz`);
  assert.equal(res.status, 200);
  return Date.now() - at;
}

// The close frame's status and words, which the page is shown.
function closeWords(client) {
  return new Promise((resolveP) => {
    client.ws.once('close', (code, reason) => resolveP({ code, reason: reason.toString() }));
    client.ws.on('error', () => {});
  });
}

test('a start that stalls holds up only its own session; one that never reaches its exec times out', async (t) => {
  const fs = await mountStallFs(t);
  if (fs.skip) {
    t.skip(fs.skip);
    return;
  }
  const k = await serve(t, ['-W', fs.cmd]);
  const running = await startSession(k);
  await echoMs(running, 'before');

  // A 5 s stall of the next start: the running session and the server go
  // on meanwhile. The bound (1.5 s, against the 5 s the start waits) is
  // generous for a loaded machine.
  fs.stall(5);
  const stalled = await connect(k);
  stalled.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, page: true })), { binary: true });
  const during = [];
  for (let i = 0; i < 5; i++) {
    during.push(await echoMs(running, `during${i}`), await healthzMs(k));
    await new Promise((r) => setTimeout(r, 300));
  }
  assert.ok(Math.max(...during) < 1500, `echo and /healthz during the stall, ms: ${during}`);
  // The stalled session starts once the file system answers, and works.
  stalled.send(INPUT, 'after\r');
  await stalled.waitOutput('after', { timeout: 30000 });

  // A start that never returns ends its session as timed out (after 10 s);
  // the others go on.
  fs.stall('forever');
  const stuck = await connect(k);
  const words = closeWords(stuck);
  stuck.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, page: true })), { binary: true });
  assert.deepEqual(await within(words, 60000, 'the stuck start to end its session'),
    { code: 1011, reason: `could not start \`${fs.cmd}\`: timed out` });
  await k.waitLog(/the command did not start within 10000 ms\n/);
  assert.ok((await echoMs(running, 'still')) < 1500);
  await stalled.close();
  await running.close();
});
