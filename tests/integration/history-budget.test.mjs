// One memory budget for every session's output history, under a memory
// limit: kobu in a cgroup of 768 MiB, sessions whose pages went away while
// their commands print more than the cgroup holds. Without a budget that
// binds, the kernel ends kobu and every session with it; with the default
// one (derived from the cgroup's limit) kobu stays, the histories stay
// within it, the oldest detached ones are cut first and resume through a
// reset and redraw, and the metrics and the audit log say so. The cgroup is
// the test's own (tests/lib/cgroup.mjs) and goes at the end; where none can
// be made those tests are skipped. And once a burst of sessions has ended,
// their memory goes back to the system.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Kobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { inside, makeCgroup, probe, stopThenRemove } from '../lib/cgroup.mjs';
import { connect, INPUT, OUTPUT, identityOf } from '../lib/ws.mjs';

const MiB = 1024 * 1024;
const LIMIT = 768 * MiB;
// Scaled from a fleet trial (24 sessions of 70 MB with a 64 MiB history
// each): 14 sessions that each print a little less than their history
// holds, 14 × 64 MiB of rings, more than the cgroup has.
const SESSIONS = 14;
const PRINTED = 60 * MiB;
const SCROLLBACK = '64M';

const here = probe();
const skip = here.skip || (!here.limits && 'the memory controller reaches neither this cgroup nor v1');

// The cgroup's memory limit, without swap.
function limitMemory(cg, bytes) {
  if (here.v1) {
    writeFileSync(join(cg.memory, 'memory.limit_in_bytes'), String(bytes));
    const swap = join(cg.memory, 'memory.memsw.limit_in_bytes');
    if (existsSync(swap)) writeFileSync(swap, String(bytes));
  } else {
    writeFileSync(join(cg.v2dir, 'memory.max'), String(bytes));
    const swap = join(cg.v2dir, 'memory.swap.max');
    if (existsSync(swap)) writeFileSync(swap, '0');
  }
}

// ASan keeps freed memory aside for a while (256 MiB by default), which is
// the sanitizer's and not kobu's; a small quarantine leaves kobu's own.
const env = { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=16'].filter(Boolean).join(':') };

// The output drawn so far, as its length and its last bytes (a resume may
// bring tens of MiB).
function drawn(client) {
  const parts = client.payloads(OUTPUT);
  const length = parts.reduce((n, p) => n + p.length, 0);
  return { length, tail: Buffer.concat(parts.slice(-4)).toString('latin1') };
}

// A page's connection: it asks for an identity, or resumes one.
async function open(k, resume) {
  const client = await connect(k);
  client.reason = null;
  client.ws.on('close', (_code, reason) => (client.reason = reason.toString()));
  client.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, resumable: true, ...(resume && { resume }) })), {
    binary: true,
  });
  await waitFor(() => identityOf(client, -1) || client.closeInfo, { what: 'the identity message' });
  assert.ok(identityOf(client, -1), `no identity: closed with ${JSON.stringify(client.closeInfo)} ${client.reason}`);
  return client;
}

// Starts the sessions, has each print PRINTED bytes and then its end mark,
// and cuts every page right away, as a lost network does: the printing
// happens while they are detached. Resolves with what each page would
// resume from.
async function printWhileDetached(k, dir) {
  const pages = [];
  for (let i = 0; i < SESSIONS; i++) {
    const client = await open(k);
    // The mark is made by the shell, so the echo of the typed line never matches it.
    client.send(INPUT, `yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c ${PRINTED}; echo; echo "end-of-$((${i} * 1))"; : > ${dir}/done-${i}\r`);
    // Cut once the command runs: a cut with the typed line still unread
    // would lose it.
    await waitFor(() => drawn(client).tail.includes('0123456789abcdefghijklmnopqrstuvwxyz\r\n'), { what: 'the command to run' });
    await client.terminate();
    const identity = identityOf(client, -1);
    pages.push({ id: identity.id, secret: identity.secret, offset: identity.offset + drawn(client).length });
  }
  return pages;
}

const allDone = (dir) => Array.from({ length: SESSIONS }, (_, i) => existsSync(join(dir, `done-${i}`))).every(Boolean);

function metric(text, name) {
  const m = new RegExp(`^${name} (\\S+)$`, 'm').exec(text);
  assert.ok(m, `${name} missing:\n${text}`);
  return Number(m[1]);
}

// The control: the case is real. With a budget far above the cgroup, the
// histories grow past the limit and the kernel kills kobu itself (its
// sessions' commands rank far below it), which ends every session.
test('without a budget that binds, histories past the memory limit get kobu killed', { skip }, async (t) => {
  const cg = makeCgroup();
  const dir = tempDir('kobu-budget-');
  limitMemory(cg, LIMIT);
  const k = new Kobu(['-W', '--detach-timeout', '900', '--scrollback-bytes', SCROLLBACK, '--max-detached-per-user', '256',
    '--history-memory-max', '1T', 'sh'], { prefix: inside(cg.dirs), env });
  // Removing the cgroup kills whatever is left in it, kobu too if it lived.
  t.after(() => cg.remove());
  await k.ready();
  const source = here.v1 ? 'cgroup v1 memory limit' : 'cgroup v2 memory.max';
  assert.match(k.log, new RegExp(`--history-memory-max ${1024 * 1024 * MiB} is more than half of the ${source} \\(${LIMIT} bytes\\)`));
  await printWhileDetached(k, dir);
  await waitFor(() => k.exited || allDone(dir), { timeout: 300000, what: 'kobu to be killed or every command to end' });
  await waitFor(() => k.exited, { timeout: 30000, what: () => `kobu to be killed; RSS ${k.exited ? '-' : k.rssKiB()} KiB` });
  assert.equal(k.exited.signal, 'SIGKILL', JSON.stringify(k.exited));
});

test('with the default budget kobu stays, the oldest detached histories are cut and resume with a redraw', { skip }, async (t) => {
  const cg = makeCgroup();
  const dir = tempDir('kobu-budget-');
  const audit = join(dir, 'audit.log');
  limitMemory(cg, LIMIT);
  const k = new Kobu(['-W', '--detach-timeout', '900', '--scrollback-bytes', SCROLLBACK, '--max-detached-per-user', '256',
    '--metrics', '--audit-log', audit, 'sh'], { prefix: inside(cg.dirs), env });
  t.after(() => stopThenRemove(k, cg));
  await k.ready();
  // The default: a quarter of the cgroup's limit.
  const budget = LIMIT / 4;
  const source = here.v1 ? 'cgroup v1 memory limit' : 'cgroup v2 memory.max';
  assert.match(k.log, new RegExp(`history memory max: ${budget} bytes \\(a quarter of the ${source}, ${LIMIT} bytes`));

  const pages = await printWhileDetached(k, dir);
  await waitFor(() => k.exited || allDone(dir), { timeout: 300000, what: 'every command to end' });
  assert.equal(k.exited, null, 'kobu was ended');

  // The histories hold at most the budget, besides the last 64 KiB that
  // each may always keep (and the marks of its clean cuts).
  const text = await (await fetch(`${k.url}/metrics`)).text();
  const held = metric(text, 'kobu_history_bytes');
  const floor = 64 * 1024 + 18 * 8;
  assert.ok(held <= budget + SESSIONS * floor, `${held} bytes held`);
  assert.ok(held > budget / 2, `${held} bytes held: the budget was used`);
  const trimmedBytes = metric(text, 'kobu_history_trimmed_bytes_total');
  assert.ok(trimmedBytes > 0);
  assert.equal(k.count('reached their memory budget'), 1);
  t.diagnostic(`kobu's peak RSS: ${/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${k.pid}/status`, 'utf8'))[1]} KiB; ` +
    `histories ${held} bytes; ${trimmedBytes} bytes cut`);

  // Every cut is audited for its session, with what it gave back.
  await waitFor(() => existsSync(audit) && readFileSync(audit, 'utf8').includes('"history_trimmed"'), { what: 'the audit line' });
  const cuts = readFileSync(audit, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((e) => e.event === 'history_trimmed');
  assert.equal(cuts.reduce((n, e) => n + e.bytes, 0), trimmedBytes);
  const cutSessions = new Set(cuts.map((e) => e.session));

  // Every page comes back to its own shell and sees how its command ended;
  // those whose history was cut get the screen again from a clean cut.
  for (let i = 0; i < SESSIONS; i++) {
    const client = await open(k, pages[i]);
    await waitFor(() => drawn(client).tail.includes(`end-of-${i}\r\n`), {
      timeout: 120000,
      what: () => `session ${i}'s end mark; got ${JSON.stringify(drawn(client).tail.slice(-200))}`,
    });
    await client.close();
  }
  for (const session of cutSessions) {
    assert.match(k.log, new RegExp(`session ${session}: reattached from .*history overrun: reset and redraw`));
  }
  assert.equal(k.count('reattached from'), SESSIONS);
});

// After a burst of sessions with histories has ended, kobu is back near
// where it started: the allocator's free memory goes back to the system.
// A sanitizer's allocator keeps its own, so only the plain build can show it.
test('a burst of sessions leaves no memory behind once it has ended', async (t) => {
  const k = new Kobu(['-W', '--detach-timeout', '60', '--', 'sh']);
  t.after(() => k.stopClean());
  await k.ready();
  if (/lib[at]san/.test(readFileSync(`/proc/${k.pid}/maps`, 'utf8'))) {
    t.skip('a sanitizer build: its allocator keeps freed memory for itself');
    return;
  }
  const atStart = k.rssKiB();
  const count = 100;
  const clients = await Promise.all(Array.from({ length: count }, () => connect(k)));
  for (const c of clients) c.ws.send(Buffer.from(JSON.stringify({ columns: 120, rows: 40, resumable: true })), { binary: true });
  // About 600 KB of lines each, into a history of 1 MiB, then a mark made by the shell.
  for (const c of clients) c.send(INPUT, 'seq 1 100000; echo "burst-""done"\r');
  await Promise.all(clients.map((c) => c.waitOutput('burst-done', { timeout: 120000 })));
  const burst = k.rssKiB() - atStart;
  // The pages end their sessions on purpose, so none stays detached.
  for (const c of clients) c.send(INPUT, 'exit\r');
  await Promise.all(clients.map((c) => c.waitClose({ timeout: 60000 })));
  await waitFor(() => k.count('process exited with code') >= count, { what: 'every command to end' });
  const left = k.rssKiB() - atStart;
  t.diagnostic(`RSS ${atStart} KiB at start, ${burst} KiB more after the burst, ${left} KiB more once it ended`);
  assert.ok(burst > 40 * 1024, `the burst took ${burst} KiB`);
  assert.ok(left < burst / 20, `${left} KiB of the burst's ${burst} KiB stayed`);
});
