// Run inside a private network namespace (unshare -n): a session whose
// server no longer reads its client loses that client to the network (the
// loopback link goes down: no close, no reset, nothing acknowledged), then
// the link comes back. Prints one JSON line: whether the child ended,
// whether its -m slot was given to a new session, and kobu's exit status.
import { execFileSync } from 'node:child_process';
import { Kobu, waitFor } from './kobu.mjs';
import { alive, pausedSession, STUCK } from './paused.mjs';
import { startSession } from './ws.mjs';

const link = (state) => execFileSync('ip', ['link', 'set', 'lo', state]);
link('up');
const k = await new Kobu(['-W', '-m', '1', '--close-timeout', '1', ...STUCK]).ready();
const { pid } = await pausedSession(k);
link('down');
let ended = true;
try {
  // the ping timeout (10 s) and the close timeout bound it
  await waitFor(() => !alive(pid), { timeout: 60000, what: `the child ${pid} to end` });
} catch {
  ended = false;
}
link('up');
let again = false;
if (ended) {
  const client = await startSession(k);
  await client.waitOutput(/ready:\d+;/);
  again = true;
  await client.close();
}
const { code } = await k.stop('SIGINT');
console.log(JSON.stringify({ ended, again, code, log: k.log.slice(-1500) }));
process.exit(0);
