// One shell, many browsers, one keyboard at a time: members join a shared
// session with a view or a control link, see the same output, and only the
// keyboard holder types, resizes and paces the child.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, connect, tryConnect, INPUT, OUTPUT, RESIZE_TERMINAL } from '../lib/ws.mjs';

const SESSION_IDENTITY = '3';
const SHARE_STATE = '4';
const SHARE_COMMAND = '4';
const RESET = '\x1bc';

// A page-like connection: the owner's (a new session) or a joiner's (with a
// link); it records the close reason besides the status.
async function open(k, { join: link, resume, columns = 80, rows = 24, headers = {}, token } = {}) {
  const client = await connect(k, { headers });
  client.reason = null;
  client.ws.on('close', (_code, reason) => (client.reason = reason.toString()));
  const init = { columns, rows, resumable: true, page: true };
  if (token !== undefined) init.AuthToken = token;
  if (link) init.join = link;
  if (resume) init.resume = resume;
  client.ws.send(Buffer.from(JSON.stringify(init)), { binary: true });
  return client;
}

function states(client) {
  return client.payloads(SHARE_STATE).map((p) => JSON.parse(p.toString()));
}

function lastState(client) {
  const all = states(client);
  return all[all.length - 1];
}

// Waits for a SHARE_STATE that satisfies check, and returns it.
async function waitState(client, check, what) {
  return waitFor(
    () => {
      const s = lastState(client);
      if (s && check(s)) return s;
      if (client.closeInfo) throw new Error(`closed (${JSON.stringify(client.closeInfo)} ${client.reason}) waiting for ${what}`);
      return null;
    },
    { what: () => `${what}; last state ${JSON.stringify(lastState(client))}` },
  );
}

function drawn(client) {
  return Buffer.concat(client.payloads(OUTPUT)).toString('latin1');
}

async function waitDrawn(client, re, timeout = 30000) {
  return waitFor(() => re.test(drawn(client)), {
    timeout,
    what: () => `output ${re}; got ${JSON.stringify(drawn(client).slice(-300))}`,
  });
}

function command(client, action, to) {
  client.send(SHARE_COMMAND, JSON.stringify(to === undefined ? { action } : { action, to }));
}

// The owner's session and its links, once its first state has come.
async function owner(k, options) {
  const client = await open(k, options);
  const state = await waitState(client, (s) => s.links, "the owner's first state");
  const identity = JSON.parse(client.payloads(SESSION_IDENTITY)[0].toString());
  const link = (role, s = lastState(client)) => ({ id: identity.id, role, secret: s.links[role === 'view' ? 'view' : 'control'] });
  return { client, state, identity, link };
}

async function joined(k, link, options = {}) {
  const client = await open(k, { join: link, ...options });
  await waitState(client, (s) => s.you > 1, 'the joiner its state');
  return client;
}

async function refusal(k, link, options) {
  const client = await open(k, { join: link, ...options });
  const info = await client.waitClose();
  return { status: info.status, reason: client.reason };
}

// Follows a stream of numbered lines as it arrives (without keeping it): each
// line of digits must be the next number.
class LineCheck {
  constructor() {
    this.carry = '';
    this.next = 1;
    this.faults = [];
    this.done = false;
  }
  feed(text) {
    const lines = (this.carry + text).split('\r\n');
    this.carry = lines.pop();
    for (const line of lines) {
      if (line === 'flood-done') this.done = true;
      if (!/^\d+$/.test(line)) continue;
      if (Number(line) !== this.next && this.faults.length < 5) this.faults.push(`${line} where ${this.next} was due`);
      this.next = Number(line) + 1;
    }
  }
}

test('a flood reaches 50 viewers whole and in order; one that stops reading starts again from the history, and nobody waits for it', async (t) => {
  const lines = 600000;
  // Pings far apart: the viewer that stops reading would not answer them,
  // and is not to be hung up on while it is looked at.
  const k = await serve(t, ['-W', '--share', '--max-viewers', '60', '--ping-interval', '600', '--', 'sh']);
  const { client: holder, link } = await owner(k);
  const viewers = [];
  for (let i = 0; i < 50; i++) viewers.push(await joined(k, link('view')));
  await waitDrawn(viewers[0], /[$#] $/);
  const stalled = viewers[0];
  // The reading viewers check the output as it comes instead of keeping it.
  const checks = viewers.map((v, i) => {
    const check = new LineCheck();
    if (i === 0) return check;
    check.feed(drawn(v));
    v.messages = v.messages.filter((m) => m[0] !== OUTPUT.charCodeAt(0));
    v.ws.removeAllListeners('message');
    v.ws.on('message', (data) => {
      const m = Buffer.from(data);
      if (m[0] === OUTPUT.charCodeAt(0)) check.feed(m.subarray(1).toString('latin1'));
      else v.messages.push(m);
    });
    return check;
  });
  stalled.ws._socket.pause();

  // A viewer's keys reach nothing; it is told once.
  const told = states(viewers[1]).length;
  viewers[1].send(INPUT, 'echo viewer-$((6*7))\r');
  await waitFor(() => states(viewers[1]).length > told, { what: 'the viewer told its input went nowhere' });

  // About 4 MiB of numbered lines in batches: the next batch comes when
  // every reading viewer has the last one, so that none of them is behind
  // by more than a batch (well inside its queue) however slowly this one
  // process reads 50 sockets, while the viewer that does not read falls
  // behind by all of it.
  const batch = 10000;
  const batches = lines / batch;
  holder.send(INPUT, `i=0; while [ $i -lt ${batches} ]; do read go; seq $((i*${batch}+1)) $((i*${batch}+${batch})); i=$((i+1)); done; echo flood-done\r`);
  for (let b = 0; b < batches; b++) {
    await waitFor(() => checks.slice(1).every((c) => c.next > b * batch), {
      timeout: 60000,
      what: () => `every reading viewer past line ${b * batch}; behind: ${checks.slice(1).filter((c) => c.next <= b * batch).length}`,
    });
    holder.send(INPUT, '\r');
  }
  await waitFor(() => checks.slice(1).every((c) => c.done), {
    timeout: 60000,
    what: () => `every reading viewer at the end; ${checks.slice(1).filter((c) => !c.done).length} not yet`,
  });
  for (const [i, c] of checks.entries()) {
    if (i === 0) continue;
    assert.deepEqual([c.faults, c.next], [[], lines + 1], `viewer ${i}`);
  }
  await k.waitLog(/member \d+ fell behind/);
  // The holder's echo goes on while a viewer does not read.
  holder.send(INPUT, 'echo echo-$((6*7))\r');
  await waitDrawn(holder, /echo-42\r\n/);
  assert.doesNotMatch(drawn(holder), /viewer-42/);
  assert.equal(k.count('fell behind'), 1, 'only the stalled viewer fell behind');

  // Reading again, its stream starts over with a reset and runs on from a
  // clean cut to the end, in order.
  stalled.ws._socket.resume();
  await waitDrawn(stalled, /echo-42\r\n/, 120000);
  const text = drawn(stalled);
  const restart = text.lastIndexOf(RESET);
  assert.ok(restart > text.indexOf(RESET), 'a second reset after the first screen');
  const after = new LineCheck();
  const tailLines = text.slice(restart).split('\r\n');
  after.next = Number(tailLines[1]);
  after.feed(tailLines.slice(1).join('\r\n'));
  assert.deepEqual([after.faults, after.next, after.done], [[], lines + 1, true]);
});

test('the keyboard: asked, given, used, passed on; size and pace follow its holder; it returns when the holder leaves', async (t) => {
  const dir = tempDir();
  const audit = join(dir, 'audit.log');
  const casts = join(dir, 'casts');
  mkdirSync(casts);
  const k = await serve(t, ['-W', '--share', '--audit-log', audit, '--metrics', '--record-dir', casts, '--', 'sh']);
  const { client: own, state, link, identity } = await owner(k, { columns: 90, rows: 30 });
  assert.deepEqual([state.you, state.role, state.keyboard, state.columns, state.rows], [1, 'owner', 1, 90, 30]);
  const ctl = await joined(k, link('control'), { columns: 70, rows: 20 });
  const view = await joined(k, link('view'));
  const s = await waitState(own, (x) => x.members.length === 3, 'three members');
  assert.deepEqual(s.members, [
    { id: 1, name: 'owner', role: 'owner' },
    { id: 2, name: 'guest 1', role: 'controller' },
    { id: 3, name: 'guest 2', role: 'viewer' },
  ]);
  assert.equal(lastState(ctl).links, undefined, 'only the owner sees the links');
  assert.equal(JSON.parse(view.payloads('2')[0].toString()).writable, false, 'a viewer is told it cannot write');
  assert.equal(JSON.parse(ctl.payloads(SESSION_IDENTITY)[0].toString()).secret, '', 'a joiner gets no secret');

  // A viewer's resize and request change nothing.
  view.send(RESIZE_TERMINAL, JSON.stringify({ columns: 40, rows: 10 }));
  command(view, 'request');
  command(ctl, 'request');
  const asked = await waitState(own, (x) => x.requests.length === 1, 'the request shown to the holder');
  assert.deepEqual([asked.requests, asked.columns, lastState(ctl).requests], [[2], 90, []]);
  command(own, 'give', 2);
  for (const c of [own, ctl, view]) await waitState(c, (x) => x.keyboard === 2 && x.columns === 70 && x.rows === 20, 'the keyboard with the controller, at its size');

  // The controller's keys arrive, the owner's no longer do.
  own.send(INPUT, 'echo owner-$((6*7))\r');
  ctl.send(INPUT, 'stty size; echo ctl-$((6*7))\r');
  await waitDrawn(view, /20 70\r\nctl-42\r\n/);
  ctl.send(RESIZE_TERMINAL, JSON.stringify({ columns: 100, rows: 40 }));
  await waitState(view, (x) => x.columns === 100 && x.rows === 40, 'the holder resized');

  // It leaves: the keyboard goes back to the owner, at the owner's size.
  await ctl.close();
  const back = await waitState(own, (x) => x.keyboard === 1 && x.members.length === 2, 'the keyboard back with the owner');
  assert.deepEqual([back.columns, back.rows], [90, 30]);
  own.send(INPUT, 'echo owner-back-$((6*7))\r');
  await waitDrawn(view, /owner-back-42/);
  assert.doesNotMatch(drawn(view), /owner-42/, 'the owner typed without the keyboard');

  // The owner gone, nobody holds it, and a controller's request takes it.
  const ctl2 = await joined(k, link('control'));
  await own.terminate();
  await waitState(ctl2, (x) => x.keyboard === 0 && x.members.length === 2, 'nobody holding the keyboard');
  command(ctl2, 'request');
  await waitState(ctl2, (x) => x.keyboard === 4, 'the request granted at once');
  ctl2.send(INPUT, 'echo ctl2-$((6*7))\r');
  await waitDrawn(view, /ctl2-42/);

  await waitFor(() => /member_left[^\n]*"name":"owner"/.test(readFileSync(audit, 'utf8')), { what: 'the audit log' });
  const events = readFileSync(audit, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const named = (e) => [e.event, e.member, e.to].filter((x) => x !== undefined).join(' ');
  const shared = events.filter((e) => /member_|keyboard_/.test(e.event)).map(named);
  assert.deepEqual(shared, [
    'member_joined 2', 'member_joined 3',
    'keyboard_requested 2', 'keyboard_passed 1 2',
    'member_left 2', 'keyboard_returned 2 1',
    'member_joined 4', 'member_left 1', 'keyboard_returned 1 0',
    'keyboard_passed 4 4',
  ]);

  // Metrics: those who joined and are there, and each change of hands.
  const metrics = await (await fetch(`${k.url}/metrics`)).text();
  const value = (name) => Number(new RegExp(`^${name} (\\S+)$`, 'm').exec(metrics)?.[1]);
  assert.deepEqual([value('kobu_session_viewers'), value('kobu_keyboard_changes_total'), value('kobu_sessions_open')], [2, 4, 1]);

  // The owner comes back as a reattach: member 1 again, and the keyboard
  // stays where it is.
  const back2 = await open(k, { resume: { id: identity.id, secret: identity.secret, offset: 0 } });
  const again = await waitState(back2, (x) => x.you === 1, "the owner's state after its reattach");
  assert.deepEqual([again.role, again.keyboard, again.members.map((m) => m.id)], ['owner', 4, [3, 4, 1]]);
  assert.ok(again.links, 'with its links');

  // The one recording marks each change of hands in the output stream.
  const cast = readdirSync(casts);
  assert.equal(cast.length, 1);
  await waitFor(() => /"m", "keyboard: guest 3"/.test(readFileSync(join(casts, cast[0]), 'utf8')), { what: 'the last marker' });
  const markers = readFileSync(join(casts, cast[0]), 'utf8').split('\n').filter((l) => l.includes('"m", "keyboard')).map((l) => JSON.parse(l)[2]);
  assert.deepEqual(markers, ['keyboard: guest 1', 'keyboard: owner', 'keyboard: nobody', 'keyboard: guest 3']);
});

test('links: revoked ones no longer join, new ones do; a joiner passes the server\'s own authentication first', async (t) => {
  const token = Buffer.from('alice:pw').toString('base64');
  const headers = { Authorization: `Basic ${token}` };
  const k = await serve(t, ['-W', '--share', '-c', 'alice:pw', '--', 'sh']);
  const { client: own, link, state } = await owner(k, { headers, token });
  const old = link('view');

  // A valid link without the credential, or with a wrong token, joins nothing.
  assert.ok((await tryConnect(k, {})).refused, 'no credential, no upgrade');
  const wrongToken = await refusal(k, old, { headers, token: 'wrong' });
  assert.equal(wrongToken.status, 1008);
  const noToken = await refusal(k, old, { headers });
  assert.equal(noToken.status, 1008);

  const friend = await joined(k, old, { headers, token });
  assert.equal(lastState(friend).members[1].name, 'alice', 'the authenticated user is the name');

  command(own, 'revoke');
  const revoked = await waitState(own, (x) => x.links.view !== state.links.view, 'new links');
  assert.notEqual(revoked.links.control, state.links.control);
  assert.deepEqual(await refusal(k, old, { headers, token }), { status: 4004, reason: 'not allowed' });
  await joined(k, link('view', revoked), { headers, token });
  assert.ok(friend.open, 'who joined before stays');
  // A revoke from anyone but the owner is ignored.
  command(friend, 'revoke');
  await k.waitLog(/ignored a share command: revoke/);
  assert.equal(k.count('links revoked'), 1);
  assert.equal(k.count(/member \d+ \(\w+\) joined/.source), 2);
});

test('joins refused: over --max-viewers, a wrong secret or role, no such session, and without --share', async (t) => {
  const k = await serve(t, ['-W', '--share', '--max-viewers', '2', '--', 'sh']);
  const { link } = await owner(k);
  await joined(k, link('view'));
  await joined(k, link('control'));
  assert.deepEqual(await refusal(k, link('view')), { status: 4004, reason: 'too many viewers' });
  const cases = [
    [{ ...link('view'), secret: link('control').secret }, 'not allowed'],
    [{ ...link('view'), role: 'owner' }, 'not allowed'],
    [{ ...link('view'), id: `${'0'.repeat(32)}.x` }, 'no such session'],
  ];
  for (const [bad, reason] of cases) assert.deepEqual(await refusal(k, bad), { status: 4004, reason }, JSON.stringify(bad));

  const plain = await serve(t, ['-W', '--', 'sh']);
  const client = await open(plain);
  await waitDrawn(client, /[$#] $/);
  assert.deepEqual([client.payloads(SESSION_IDENTITY).length, states(client).length], [0, 0], 'no identity, no share state');
  assert.deepEqual(await refusal(plain, link('view')), { status: 4004, reason: 'not allowed' });
});

test('a session detached after its owner left is joined with a link, and goes on with the joiner', async (t) => {
  const k = await serve(t, ['-W', '--share', '--detach-timeout', '60', '--metrics', '--', 'sh']);
  const { client: own, link } = await owner(k);
  own.send(INPUT, 'echo before-$((6*7))\r');
  await waitDrawn(own, /before-42\r\n/);
  const from = k.log.length;
  await own.terminate();
  await k.waitLog(/detached, kept for 60 s/, { from });
  const ctl = await joined(k, link('control'));
  assert.equal(lastState(ctl).keyboard, 0, 'nobody holds the keyboard');
  await waitDrawn(ctl, /before-42\r\n/);
  command(ctl, 'request');
  await waitState(ctl, (x) => x.keyboard === lastState(ctl).you, 'the keyboard taken at once');
  ctl.send(INPUT, 'echo after-$((6*7))\r');
  await waitDrawn(ctl, /after-42\r\n/);
  const metrics = await (await fetch(`${k.url}/metrics`)).text();
  assert.match(metrics, /^kobu_sessions_detached 0$/m);
  assert.match(metrics, /^kobu_session_viewers 1$/m);
});

function auditEvents(path) {
  return readFileSync(path, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
}

async function metricsOf(k) {
  const text = await (await fetch(`${k.url}/metrics`)).text();
  return (name) => Number(new RegExp(`^${name} (\\S+)$`, 'm').exec(text)?.[1]);
}

test("the owner's rights: takes the keyboard from a holder that sends empty frames, removes a member, revokes and removes who came by the links", async (t) => {
  const dir = tempDir();
  const audit = join(dir, 'audit.log');
  const k = await serve(t, ['-W', '--share', '--audit-log', audit, '--metrics', '--', 'sh']);
  const { client: own, link } = await owner(k);
  const ctl = await joined(k, link('control'));
  const view = await joined(k, link('view'));
  let metric = await metricsOf(k);
  // Each joined socket may hold a small send buffer, and the metrics say how much.
  const buffers = metric('kobu_viewer_send_buffer_bytes');
  assert.ok(buffers > 0 && buffers <= 2 * 2 * 256 * 1024, `send buffers of two members: ${buffers}`);

  command(own, 'pass', 2);
  await waitState(own, (x) => x.keyboard === 2, 'the keyboard with the controller');
  // Frames without keys neither type nor keep the owner out: the owner takes it at once.
  for (let i = 0; i < 5; i++) ctl.send(INPUT, '');
  command(ctl, 'remove', 3);
  await k.waitLog(/ignored a share command: remove from a member that is not the owner/);
  command(view, 'take');
  command(ctl, 'take');
  command(own, 'take');
  for (const c of [own, ctl, view]) await waitState(c, (x) => x.keyboard === 1, 'the keyboard back with the owner');
  ctl.send(INPUT, 'echo ctl-$((6*7))\r');
  own.send(INPUT, 'echo own-$((6*7))\r');
  await waitDrawn(view, /own-42\r\n/);
  assert.doesNotMatch(drawn(view), /ctl-42/);

  // Removed: the viewer is closed with words of its own, and is gone from everyone's list.
  command(own, 'remove', 3);
  await view.waitClose();
  assert.deepEqual([view.closeInfo.status, view.reason], [4006, 'removed by the owner']);
  await waitState(own, (x) => x.members.length === 2, 'the list without the viewer');
  metric = await metricsOf(k);
  assert.deepEqual([metric('kobu_members_removed_total'), metric('kobu_session_viewers')], [1, 1]);

  // A revoke keeps who joined; revoke-and-remove removes those who came by
  // the links it revokes, not those of links revoked before.
  const old = link('view').secret;
  command(own, 'revoke');
  const fresh = await waitState(own, (x) => x.links.view !== old && x.by_links === 0, 'new links');
  const late = await joined(k, link('control', fresh));
  await waitState(own, (x) => x.by_links === 1, 'one member by the new links');
  // Removed while it holds the keyboard, which returns to the owner.
  command(own, 'pass', 4);
  await waitState(late, (x) => x.keyboard === 4, 'the keyboard with the late controller');
  own.send(SHARE_COMMAND, JSON.stringify({ action: 'revoke', remove: true }));
  await late.waitClose();
  assert.deepEqual([late.closeInfo.status, late.reason], [4006, 'removed by the owner']);
  assert.ok(ctl.open, 'a member who came by older links stays');
  await waitState(own, (x) => x.members.length === 2 && x.by_links === 0 && x.keyboard === 1, 'the owner, with the keyboard, and the controller');
  own.send(INPUT, 'echo own-again-$((6*7))\r');
  await waitDrawn(ctl, /own-again-42\r\n/);

  await waitFor(() => (readFileSync(audit, 'utf8').match(/"member_left"/g) ?? []).length === 2, { what: 'both leaves in the audit log' });
  const shared = auditEvents(audit).filter((e) => /member_|keyboard_|links_/.test(e.event)).map((e) => [e.event, e.member, e.to].filter((x) => x !== undefined).join(' '));
  assert.deepEqual(shared, [
    'member_joined 2', 'member_joined 3',
    'keyboard_passed 1 2', 'keyboard_returned 1 1',
    'member_removed 3', 'member_left 3',
    'links_revoked 1', 'member_joined 4', 'keyboard_passed 1 4',
    'links_revoked 1', 'member_removed 4', 'member_left 4', 'keyboard_returned 4 1',
  ]);
  await ctl.close();
  await waitState(own, (x) => x.members.length === 1, 'the owner alone');
  metric = await metricsOf(k);
  assert.equal(metric('kobu_viewer_send_buffer_bytes'), 0, 'no joined socket left');
});

test('storms: passes back and forth and revokes give a handful of log, audit and recording lines, then their count once', async (t) => {
  const dir = tempDir();
  const audit = join(dir, 'audit.log');
  const casts = join(dir, 'casts');
  mkdirSync(casts);
  const k = await serve(t, ['-W', '--share', '--audit-log', audit, '--record-dir', casts, '--', 'sh']);
  const { client: own, link } = await owner(k);
  const ctl = await joined(k, link('control'));
  const begun = Date.now();
  const revokes = 1000;
  for (let i = 0; i < revokes; i++) command(own, 'revoke');
  const passes = 300;
  for (let i = 0; i < passes; i++) {
    command(ctl, 'pass', 1);
    command(own, 'pass', 2);
  }
  // The owner's take is never refused, however much else it sent.
  command(own, 'take');
  await waitState(ctl, (x) => x.keyboard === 1, 'the keyboard with the owner');
  own.send(INPUT, 'exit\r');
  await k.waitLog(/commands refused over the rate limit/);
  // At most a burst for each member and one more for every 2 s each took.
  const seconds = (Date.now() - begun) / 1000;
  const bound = 2 * (4 + Math.ceil(seconds / 2)) + 1;

  const events = auditEvents(audit);
  const moves = events.filter((e) => /^keyboard_/.test(e.event)).length;
  const revoked = events.filter((e) => e.event === 'links_revoked').length;
  const limited = events.filter((e) => e.event === 'share_limited');
  assert.ok(moves <= bound, `${moves} keyboard lines in the audit log, at most ${bound}`);
  assert.ok(revoked >= 1 && revoked <= bound, `${revoked} revokes in the audit log`);
  assert.equal(limited.length, 1, 'the storm in one audit line');
  assert.equal(limited[0].refused, 'commands');
  // Every command was either let through or counted, none twice.
  assert.ok(limited[0].count + moves + revoked <= 2 * passes + revokes && limited[0].count >= 2 * passes + revokes - 2 * bound);
  assert.equal(k.count('commands over the rate limit are refused'), 1);
  assert.equal(k.count('commands refused over the rate limit'), 1);
  assert.ok(k.count(/keyboard (passed|returned) to/.source) <= bound);
  assert.ok(k.count('share links revoked') <= bound);

  const cast = readdirSync(casts);
  await waitFor(() => /refused over the rate limit/.test(readFileSync(join(casts, cast[0]), 'utf8')), { what: 'the count in the recording' });
  const markers = readFileSync(join(casts, cast[0]), 'utf8').split('\n').filter((l) => l.includes('"m", ')).map((l) => JSON.parse(l)[2]);
  assert.equal(markers.length, moves + 1);
  assert.equal(markers.at(-1), `${limited[0].count} commands refused over the rate limit`);
});

test('a loop of joins and leaves by one link is refused past the link\'s rate, told once with a count; the other link still joins', async (t) => {
  const dir = tempDir();
  const audit = join(dir, 'audit.log');
  const k = await serve(t, ['-W', '--share', '--max-viewers', '1000', '--audit-log', audit, '--', 'sh']);
  const { client: own, link } = await owner(k);
  const refusals = [];
  let joins = 0;
  const statesBefore = states(own).length;
  const begun = Date.now();
  // Bounded: it stops after 20 refusals, or 2,000 tries.
  for (let i = 0; i < 2000 && refusals.length < 20; i++) {
    const client = await open(k, { join: link('view') });
    const ok = await waitFor(() => (lastState(client)?.you > 1 ? 'joined' : client.closeInfo ? 'closed' : null), { what: 'a join or its refusal' });
    if (ok === 'joined') {
      joins++;
      await client.terminate();
    } else {
      refusals.push([client.closeInfo.status, client.reason]);
    }
  }
  // The members hear of the changes together, a few times a second, not once for each.
  const told = states(own).length - statesBefore;
  const seconds = (Date.now() - begun) / 1000;
  assert.ok(told <= 4 * Math.ceil(seconds) + 2 && told < joins, `${told} states to the owner for ${2 * joins} joins and leaves in ${seconds} s`);
  assert.equal(refusals.length, 20, `refused after ${joins} joins`);
  assert.ok(joins >= 64, `the burst of joins first: ${joins}`);
  assert.deepEqual(new Set(refusals.map(String)), new Set(['4004,too many attempts']));
  // The control link is another link; the owner's shell goes on.
  await joined(k, link('control'));
  own.send(INPUT, 'echo own-$((6*7))\r');
  await waitDrawn(own, /own-42\r\n/);
  assert.equal(k.count('joins over the rate limit are refused'), 1);
  assert.equal(k.count(/join refused/.source), 0, 'no line for each refused join');

  own.send(INPUT, 'exit\r');
  await k.waitLog(/ 20 joins refused over the rate limit/);
  await waitFor(() => /share_limited/.test(readFileSync(audit, 'utf8')), { what: 'the count in the audit log' });
  const events = auditEvents(audit);
  assert.deepEqual(events.filter((e) => e.event === 'share_limited').map((e) => [e.refused, e.count]), [['joins', 20]]);
  assert.equal(events.filter((e) => e.event === 'reattach_refused').length, 0);
});
