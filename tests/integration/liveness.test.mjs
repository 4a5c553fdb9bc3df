// How the server tells a live browser from a dead one: a page that is busy
// working through a backlog answers pings late, but its flow-control
// messages show that it is still reading.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { RESUME, serve, startSession } from '../lib/ws.mjs';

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
