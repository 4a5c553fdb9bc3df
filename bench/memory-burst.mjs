// kobu's resident memory at start, after a burst of sessions that print,
// and once they have all ended: what a burst leaves behind.
//   node bench/memory-burst.mjs [--sessions N] [--detach]   (KOBU_BIN picks the binary)
// --detach gives the sessions an output history (--detach-timeout), which
// they then end on purpose. Loopback only; every loop is bounded.
import { parseArgs } from 'node:util';
import { Kobu, waitFor } from '../tests/lib/kobu.mjs';
import { connect, INPUT } from '../tests/lib/ws.mjs';

const { values } = parseArgs({ options: { sessions: { type: 'string', default: '200' }, detach: { type: 'boolean' } } });
const count = Number(values.sessions);
const args = ['-W', ...(values.detach ? ['--detach-timeout', '60'] : []), '--', 'sh'];
const k = new Kobu(args);
await k.ready();
const settle = () => new Promise((r) => setTimeout(r, 1000));
await settle();
const atStart = k.rssKiB();

const clients = await Promise.all(Array.from({ length: count }, () => connect(k)));
for (const c of clients) c.ws.send(Buffer.from(JSON.stringify({ columns: 120, rows: 40, resumable: !!values.detach })), { binary: true });
// Each prints about 600 KB of lines, then a mark made by the shell.
for (const c of clients) c.send(INPUT, 'seq 1 100000; echo "burst-""done"\r');
await Promise.all(clients.map((c) => c.waitOutput('burst-done', { timeout: 300000 })));
const afterBurst = k.rssKiB();

// The page ends its session on purpose: an exit, so none is kept detached.
for (const c of clients) c.send(INPUT, 'exit\r');
await Promise.all(clients.map((c) => c.waitClose({ timeout: 60000 })));
await waitFor(() => k.count('process exited with code') >= count, { timeout: 60000, what: 'every command to end' });
await settle();
const afterEnd = k.rssKiB();

console.log(`${count} sessions${values.detach ? ' with history' : ''}: RSS ${(atStart / 1024).toFixed(1)} MiB at start, ` +
  `${(afterBurst / 1024).toFixed(1)} MiB after the burst, ${(afterEnd / 1024).toFixed(1)} MiB once all ended`);
k.proc.kill('SIGTERM');
await k.exitPromise;
