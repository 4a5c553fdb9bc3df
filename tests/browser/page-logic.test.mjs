// The page's own logic without a browser: the message type bytes agree in
// server, page and test client; endings; the key strip's modifiers; what
// brings a tab back to its session; where each option comes from; the
// page's files import only downward.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, relative, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import * as ws from '../lib/ws.mjs';
import { loadPageModule } from './lib.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const page = await loadPageModule('protocol.ts');
const { endingOfClose, endingOfRefusal, joinMayRetry } = await loadPageModule('endings.ts');
const { withModifiers } = await loadPageModule('keystrip.ts');
const { SessionResume } = await loadPageModule('session-resume.ts');
const { Preferences } = await loadPageModule('preferences.ts');
const { CLIENT_DEFAULTS, EMULATOR_DEFAULTS } = await loadPageModule('options.ts');
const { DARK, LIGHT, HIGH_CONTRAST, SOLARIZED_DARK, SOLARIZED_LIGHT } = await loadPageModule('themes.ts');
const { Output } = await loadPageModule('output.ts');
const { Reconnect, RETRY_DELAYS } = await loadPageModule('reconnect.ts');
const { InlineFileReader } = await loadPageModule('inline-file.ts');

// Storage as a browser tab has it, and the page's address.
function fakeStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
    removeItem: (key) => map.delete(key),
  };
}

function fakeTab(hash = '', storage = fakeStorage()) {
  const location = { origin: 'http://h', pathname: '/', search: '', hash };
  globalThis.window = { location, addEventListener() {}, removeEventListener() {} };
  globalThis.history = { state: null, replaceState: () => (location.hash = '') };
  globalThis.sessionStorage = storage;
  return storage;
}

test('message type bytes are the same in the server, the page and the test client', () => {
  const header = readFileSync(resolve(root, 'src/net/tty_messages.h'), 'utf8');
  const server = Object.fromEntries([...header.matchAll(/constexpr char (\w+) = '(.)';/g)].map((m) => [m[1], m[2]]));
  const failed = Number(/constexpr int close_status_failed = (\d+);/.exec(header)?.[1]);
  const names = ['INPUT', 'RESIZE_TERMINAL', 'PAUSE', 'RESUME', 'JSON_INIT', 'OUTPUT', 'SET_WINDOW_TITLE', 'SET_PREFERENCES', 'SESSION_IDENTITY', 'SHARE_COMMAND', 'OUTPUT_RECEIVED', 'SHARE_STATE'];
  for (const name of names) {
    assert.ok(server[name], `${name} in src/net/tty_messages.h`);
    assert.equal(page[name], server[name], `${name}: page`);
    if (name !== 'JSON_INIT') assert.equal(ws[name], server[name], `${name}: tests/lib/ws.mjs`);
  }
  assert.equal(page.CLOSE_FAILED, failed);
});

test('each close or refusal has its own words and next step', () => {
  const closes = [
    [1000, 'exit 0', 'exited', 'The command exited with status 0.', 'enter'],
    [4000, 'exit 3', 'exited', 'The command exited with status 3.', 'enter'],
    [4000, 'signal 9', 'exited', 'The command was ended by signal 9.', 'enter'],
    [4000, "signal 9: out of memory (the session's limit is 128 MiB)", 'exited',
      "The command was ended by signal 9: out of memory (the session's limit is 128 MiB).", 'enter'],
    [1011, 'could not start the command: Too many open files', 'not-started', 'Could not start the command: Too many open files.', 'enter'],
    [1011, 'could not start `vim`: No such file or directory', 'not-started', 'Could not start `vim`: No such file or directory.', 'enter'],
    [1008, 'authentication failed', 'auth', 'Authentication failed.', 'reload'],
    [1009, 'too big', 'closed', 'The server closed the session: too big.', 'enter'],
    [1006, '', 'lost', 'The connection was lost.', 'auto'],
    [1001, '', 'lost', 'The connection was lost.', 'auto'],
    [1001, 'server shutting down', 'shutdown', 'The server is shutting down.', 'auto'],
    // a session this tab cannot come back to; the detach timeout was 300 s
    [4003, 'this session was opened in another tab or window', 'taken', 'this session was opened in another tab or window.', 'enter'],
    [4003, '', 'taken', 'this session was opened in another tab or window.', 'enter'],
    [4004, 'session expired', 'not-resumed', 'the session ended: it was not resumed within 5 minutes.', 'enter'],
    [4004, 'no such session', 'not-resumed', 'the session has ended.', 'enter'],
    [4004, 'session evicted', 'not-resumed',
      'the session ended: too many sessions were waiting to be resumed, and it was the oldest.', 'enter'],
    [4004, 'session out of memory', 'not-resumed',
      'the session ended: its command ran out of memory while this page was away.', 'enter'],
    [4004, 'not allowed', 'not-resumed', 'the session could not be resumed: not allowed.', 'enter'],
    // held back for a while: the tab keeps its identity and tries again by itself
    [4004, 'too many attempts', 'throttled', 'the session could not be resumed: too many attempts.', 'auto'],
    [4006, 'removed by the owner', 'removed', 'The owner removed you from this shared session.', 'enter'],
  ];
  for (const [code, reason, kind, text, next] of closes) {
    assert.deepEqual(endingOfClose(code, reason, 300), { kind, text, next }, `${code} ${reason}`);
  }
  // a join refused: the reason in the page's words, and whether the link is kept for another try
  const joins = [
    // the same words as for the owner's page coming back to it
    ['no such session', 'the session has ended.', false],
    ['not allowed', 'could not join the shared session: the link is not valid (it may have been revoked).', false],
    ['too many viewers', 'could not join the shared session: too many viewers.', true],
    ['too many attempts', 'could not join the shared session: too many attempts.', true],
    ['constructor', 'could not join the shared session: constructor.', false],
  ];
  for (const [reason, text, retry] of joins) {
    assert.deepEqual(endingOfClose(4004, reason, 300, true), { kind: 'not-joined', text, next: 'enter' }, reason);
    assert.equal(joinMayRetry(reason), retry, reason);
  }
  // a joined member's other endings are the same as anyone's
  assert.equal(endingOfClose(1000, 'exit 0', 0, true).kind, 'exited');
  assert.equal(endingOfClose(1006, '', 0, true).kind, 'lost');
  // minutes when the timeout is a whole number of them
  const timeouts = [[60, '1 minute'], [120, '2 minutes'], [90, '90 seconds'], [1, '1 second'], [30, '30 seconds'], [3600, '60 minutes']];
  for (const [seconds, words] of timeouts) {
    assert.equal(endingOfClose(4004, 'session expired', seconds).text, `the session ended: it was not resumed within ${words}.`);
  }
  const refusals = [
    [0, 'unreachable', 'auto'],
    [401, 'auth', 'reload'],
    [407, 'auth', 'reload'],
    [200, 'refused', 'enter'],
    [404, 'refused', 'enter'],
  ];
  for (const [probe, kind, next] of refusals) {
    const e = endingOfRefusal(probe);
    assert.deepEqual([e.kind, e.next], [kind, next], String(probe));
  }
  // the reason the token answer names; an unknown one is not shown
  const reasons = [
    ['draining', 'The server refused the session: it is shutting down.'],
    ['max_clients', 'The server refused the session: it is full.'],
    ['once', 'The server refused the session: it serves only one client.'],
    ['origin', /^The server refused the session: it does not take sessions from this page's address/],
    ['constructor', 'The server refused the session.'],
    [undefined, 'The server refused the session.'],
  ];
  for (const [refusal, text] of reasons) {
    const e = endingOfRefusal(200, refusal);
    if (typeof text === 'string') assert.equal(e.text, text, refusal);
    else assert.match(e.text, text, refusal);
    assert.deepEqual([e.kind, e.next], ['refused', 'enter'], refusal);
  }
  assert.equal(endingOfRefusal(401, 'draining').text, 'Authentication failed.');
});

test('sticky Ctrl and Alt change the next key', () => {
  const cases = [
    ['c', true, false, '\x03'],
    ['C', true, false, '\x03'],
    ['[', true, false, '\x1b'],
    ['?', true, false, '\x7f'],
    ['1', true, false, '1'],
    ['x', false, true, '\x1bx'],
    ['c', true, true, '\x1b\x03'],
    ['\x1b[A', true, false, '\x1b[A'],
    ['ab', false, false, 'ab'],
  ];
  for (const [data, ctrl, alt, out] of cases) assert.equal(withModifiers(data, ctrl, alt), out, JSON.stringify([data, ctrl, alt]));
});

test('a tab keeps its identity across a lost connection and a reload, and forgets it when the session ends', () => {
  const storage = fakeTab();
  const id = `${'0123456789abcdef'.repeat(2)}.host:7681`;
  const identity = { id, secret: 'S3cret', offset: 100, timeout: 300 };
  const init = (r) => {
    const message = {};
    r.request(message);
    return message;
  };
  let resume = new SessionResume();
  assert.equal(resume.address('ws://h/ws'), 'ws://h/ws');
  assert.deepEqual(init(resume), {});
  assert.equal(resume.started(false), false);
  assert.equal(resume.takeIdentity(JSON.stringify(identity)), false, 'the first session is no reattach');
  assert.equal(resume.takeIdentity('{"id":"forged"}'), false);
  assert.equal(resume.count(50), 150, 'offsets count from the identity');

  // a lost connection comes back to the same session at the offset reached
  let { ending, left } = resume.closed(1006, '');
  assert.deepEqual([ending.kind, left], ['lost', false]);
  assert.equal(resume.address('ws://h/ws'), 'ws://h/ws?instance=host%3A7681');
  assert.deepEqual(init(resume), { resume: { id, secret: 'S3cret', offset: 150 } });
  assert.equal(resume.started(true), false, 'a reattach keeps the screen');
  assert.equal(resume.takeIdentity(JSON.stringify({ ...identity, secret: 'N3w', offset: 150 })), true, 'the reattach says it worked');
  assert.equal(resume.link('view', { view: 'V1ew', control: 'C0ntrol' }), `http://h/#join=view~${id}~V1ew`);

  // a reload of the tab takes the identity, with its new secret, from storage
  resume = new SessionResume();
  resume.address('ws://h/ws');
  assert.deepEqual(init(resume), { resume: { id, secret: 'N3w', offset: 0 } });

  // any other ending forgets it: the next connection is a new session
  storage.setItem('kobu-screen', '{"offset":1,"data":"x"}');
  ({ ending, left } = resume.closed(4003, ''));
  assert.equal(ending.kind, 'taken');
  assert.deepEqual([...storage.map.keys()], []);
  assert.equal(resume.address('ws://h/ws'), 'ws://h/ws');
  assert.deepEqual(init(resume), {});
  assert.equal(resume.started(true), true, 'a new session after another one clears the screen');
  assert.equal(resume.count(5), 5);
});

test('a link opened in a tab joins that session instead of its own, and keeps the link only while it may come back', () => {
  const owner = { id: `${'a'.repeat(32)}.mine`, secret: 'Own', offset: 0, timeout: 60 };
  const other = `${'b'.repeat(32)}.theirs`;
  const storage = fakeTab(`#join=control~${other}~L1nk`, fakeStorage({ 'kobu-session': JSON.stringify(owner) }));
  const resume = new SessionResume();
  assert.equal(resume.joined, true);
  assert.equal(storage.getItem('kobu-session'), null, 'the tab no longer comes back to its own session');
  assert.equal(globalThis.window.location.hash, '', 'the secret leaves the address bar');
  assert.equal(resume.address('ws://h/ws'), 'ws://h/ws?instance=theirs');
  const init = {};
  resume.request(init);
  assert.deepEqual(init, { join: { id: other, role: 'control', secret: 'L1nk' } });
  // a member gets no secret and is never kept as the session's owner
  assert.equal(resume.takeIdentity(JSON.stringify({ id: other, secret: '', offset: 42, timeout: 60 })), false);
  assert.equal(storage.getItem('kobu-session'), null);
  assert.equal(resume.count(8), 50);
  assert.equal(resume.link('view', { view: 'V', control: 'C' }), undefined, 'a member has no links to give');
  assert.equal(resume.started(true), true, 'a member that joins again starts from a clean screen');

  const endings = [
    [1006, '', 'lost', false],
    [4004, 'too many viewers', 'not-joined', false],
    [4004, 'not allowed', 'not-joined', true],
  ];
  for (const [code, reason, kind, left] of endings) {
    const ending = resume.closed(code, reason);
    assert.deepEqual([ending.ending.kind, ending.left, resume.joined], [kind, left, !left], reason);
  }
  assert.equal(storage.getItem('kobu-join'), null);
  assert.equal(resume.address('ws://h/ws'), 'ws://h/ws');
});

test("options: the server's win over stored settings and lock them, a link's win over all, and storage sets only the panel's", () => {
  const stored = { fontSize: 20, theme: 'light', cursorStyle: 'bar', keyStrip: true, windowOptions: { getWinSizePixels: true }, writable: true };
  globalThis.localStorage = fakeStorage({ 'kobu-settings': JSON.stringify(stored) });
  const prefs = new Preferences(CLIENT_DEFAULTS, DARK);
  assert.deepEqual(prefs.stored(), { fontSize: 20, theme: LIGHT, cursorStyle: 'bar', keyStrip: true });
  // each look by its kept name; a name the page does not know (an older page's, or planted) is the dark one
  const dark = { ...DARK, selectionBackground: undefined };
  const looks = [['dark', dark], ['high-contrast', HIGH_CONTRAST], ['solarized-dark', SOLARIZED_DARK], ['solarized-light', SOLARIZED_LIGHT], ['blue', dark], ['__proto__', dark]];
  for (const [name, theme] of looks) assert.deepEqual(prefs.stored({ theme: name }), { theme }, name);
  assert.deepEqual(prefs.stored({ fontFamily: 'monospace' }), { fontFamily: 'monospace' });

  const warnings = [];
  const warn = console.warn;
  console.warn = (text) => warnings.push(text);
  let merged;
  try {
    const server = { fontSize: 16, rendererType: 'canvas', keyStrip: false, writable: false, enableZmodem: true };
    merged = prefs.merge(server, '?fontSize=18&cursorStyle=underline&windowOptions=x&arg=ls', EMULATOR_DEFAULTS);
  } finally {
    console.warn = warn;
  }
  const expected = {
    fontSize: 18, // the link over the server over storage
    rendererType: 'canvas', // the server over the default
    cursorStyle: 'underline', // the link over storage
    theme: LIGHT, // storage over the default
    keyStrip: false, // the server over storage
    writable: false, // the server's alone
    enableZmodem: true,
    disableLeaveAlert: false, // the page's default, where nobody set it
  };
  for (const [key, value] of Object.entries(expected)) assert.deepEqual(merged[key], value, key);
  assert.equal('windowOptions' in merged, false, 'neither storage nor a link sets what only the server may');
  assert.equal('arg' in merged, false);
  assert.ok(warnings.some((w) => w.includes('option windowOptions cannot be set from the address')), warnings.join('\n'));
  assert.deepEqual([...prefs.locked].sort(), ['fontSize', 'keyStrip', 'rendererType']);
  // the next connection's server sets nothing: the panel is open again
  prefs.merge({}, '', EMULATOR_DEFAULTS);
  assert.equal(prefs.locked.size, 0);
});

test('output waits, in order, until every chunk it waits for has settled, a transfer takes it while one is in, and history is told from live output', async () => {
  const drawnText = [];
  const done = [];
  const flow = { push: (data, drawn) => (drawnText.push(Buffer.from(data).toString()), done.push(drawn)) };
  let transfer = false;
  const taken = [];
  const transfers = { consume: (data) => transfer && taken.push(Buffer.from(data).toString()) > 0 };
  const resume = { received: 10, drawn: 10, live: 0, count: (n) => (resume.received += n) };
  // whether each piece handed to the emulator is history sent again
  const kinds = [];
  const output = new Output(flow, transfers, resume, { mark: (history) => kinds.push(history) });
  const bytes = (text) => new TextEncoder().encode(text).buffer;
  const later = () => {
    let settle;
    const promise = new Promise((resolve, reject) => (settle = { resolve, reject }));
    return { promise, ...settle };
  };

  output.take(bytes('ab'));
  assert.deepEqual(drawnText, ['ab']);
  assert.equal(resume.drawn, 10, 'not drawn until the emulator took it');
  done[0]();
  assert.equal(resume.drawn, 12);

  const image = later();
  const transferChunk = later();
  output.hold(image.promise);
  output.hold(transferChunk.promise);
  output.take(bytes('cd'));
  output.take(bytes('e'));
  transferChunk.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(drawnText, ['ab'], 'held while another chunk is still on its way');
  const error = console.error;
  console.error = () => {};
  try {
    image.reject(new Error('not loaded'));
    await new Promise((resolve) => setTimeout(resolve, 0));
  } finally {
    console.error = error;
  }
  assert.deepEqual(drawnText, ['ab', 'cd', 'e'], 'a chunk that failed holds nothing up');
  done[2]();
  assert.equal(resume.drawn, 15);

  transfer = true;
  output.take(bytes('rz'));
  assert.deepEqual([drawnText.length, taken, resume.drawn], [3, ['rz'], 17]);
  transfer = false;

  // a payload that holds the end of the history is cut where live output starts
  resume.live = 22;
  for (const text of ['hi', 'st', 'or', 'y']) output.take(bytes(text));
  assert.deepEqual(drawnText.slice(3), ['hi', 'st', 'o', 'r', 'y']);
  assert.deepEqual(kinds.slice(-5), [true, true, true, false, false]);
  done.slice(3).forEach((d) => d());
  assert.equal(resume.drawn, 24);
});

// A clock the test moves by hand, with the timers and events of a window.
function fakeClock() {
  let now = 1_000_000;
  let next = 1;
  const timers = new Map();
  const listeners = new Map();
  const realNow = Date.now;
  Date.now = () => now;
  globalThis.window = {
    setTimeout: (fn, ms) => (timers.set(next, { at: now + ms, fn }), next++),
    setInterval: (fn, ms) => (timers.set(next, { at: now + ms, fn, every: ms }), next++),
    clearTimeout: (id) => timers.delete(id),
    clearInterval: (id) => timers.delete(id),
    addEventListener: (type, fn) => listeners.set(type, fn),
    removeEventListener: (type) => listeners.delete(type),
  };
  return {
    get now() {
      return now;
    },
    // runs every timer due up to ms from now, in order
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const [id, t] = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0] ?? [];
        if (!t) break;
        now = t.at;
        if (t.every) t.at += t.every;
        else timers.delete(id);
        t.fn();
      }
      now = end;
    },
    fire: (type) => listeners.get(type)?.({}),
    pending: () => timers.size,
    restore: () => (Date.now = realNow),
  };
}

test('a lost session is retried, the wait capped and counted down, while the server keeps it; the network coming back retries at once', () => {
  const lost = { kind: 'lost', text: 'The connection was lost.', next: 'auto' };
  const unreachable = { kind: 'unreachable', text: 'The server cannot be reached.', next: 'auto' };
  const expired = { kind: 'not-resumed', text: 'the session ended: it was not resumed within 5 minutes.', next: 'enter' };
  // keptFor: the detach timeout; every try fails at once while the network is cut
  const run = (keptFor, fn) => {
    const clock = fakeClock();
    const shown = [];
    const tries = [];
    const reconnect = new Reconnect(() => {
      tries.push(clock.now);
      reconnect.ended(unreachable);
    }, () => keptFor);
    reconnect.status = { show: (text) => shown.push(text) };
    try {
      fn({ clock, shown, tries, reconnect });
    } finally {
      reconnect.dispose();
      clock.restore();
    }
  };
  run(300, ({ clock, shown, tries, reconnect }) => {
    reconnect.ended(lost);
    assert.equal(shown.at(-1), 'The connection was lost. Reconnecting in 1 s\u2026');
    // a two-minute cut: the tries go on, never more than 15 s apart
    clock.advance(120_000);
    assert.ok(tries.length > RETRY_DELAYS.length + 3, `${tries.length} tries in two minutes`);
    const gaps = tries.slice(1).map((t, i) => t - tries[i]);
    assert.deepEqual(gaps.slice(0, RETRY_DELAYS.length - 1), RETRY_DELAYS.slice(1));
    assert.ok(gaps.every((g) => g <= RETRY_DELAYS.at(-1)), `gaps ${gaps}`);
    assert.equal(reconnect.waitingForUser, false);
    // the browser says it is online again: the next try is now
    const before = tries.length;
    clock.fire('online');
    assert.deepEqual([tries.length, tries.at(-1)], [before + 1, clock.now]);
    // the strip counts the seconds to the next try down, once a second
    const left = () => Number(/^The server cannot be reached\. Reconnecting in (\d+) s\u2026$/.exec(shown.at(-1))?.[1]);
    assert.equal(left(), RETRY_DELAYS.at(-1) / 1000);
    clock.advance(1000);
    assert.equal(left(), RETRY_DELAYS.at(-1) / 1000 - 1);
    // the session expired meanwhile: the page stops and waits for the user
    reconnect.ended(expired);
    assert.equal(reconnect.waitingForUser, true);
    assert.equal(clock.pending(), 0);
  });
  // past the detach timeout, and for a session the server does not keep, the tries stop
  for (const keptFor of [60, 0]) {
    run(keptFor, ({ clock, shown, tries, reconnect }) => {
      reconnect.ended(lost);
      clock.advance(600_000);
      assert.ok(tries.length >= RETRY_DELAYS.length && tries.at(-1) - tries[0] <= Math.max(keptFor * 1000, 30_500), `${keptFor}: tries ${tries}`);
      assert.equal(reconnect.waitingForUser, true);
      assert.equal(shown.at(-1), 'The server went away, or the network is down. Press \u23ce to reconnect.');
    });
  }
});

test('a printed file is read from its escape in any pieces: the same bytes, its name made safe, the bound and bad content refused', () => {
  const codes = (text) => Uint32Array.from([...text].map((c) => c.codePointAt(0)));
  const b64 = (text) => Buffer.from(text).toString('base64');
  // reads an escape's text split at the given places
  const read = (text, cuts = [], max = undefined) => {
    const reader = new InlineFileReader(max);
    const all = codes(text);
    let at = 0;
    for (const cut of [...cuts, all.length]) {
      reader.put(all, at, cut);
      at = cut;
    }
    const result = reader.end(true);
    return result.kind === 'file' ? { ...result, data: Buffer.from(result.data).toString('latin1') } : result;
  };
  // every length's base64 tail (no padding, one =, two =), padded or not, cut anywhere
  for (const content of ['', 'a', 'ab', 'abc', 'abcd', '\x00\xff\x80binary\n']) {
    const bytes = Buffer.from(content, 'latin1');
    const body = bytes.toString('base64');
    for (const text of [body, body.replace(/=+$/, '')]) {
      const escape = `File=name=${b64('f.bin')};size=${bytes.length};inline=0:${text}`;
      for (let cut = 1; cut < escape.length; cut += 3) {
        assert.deepEqual(read(escape, [cut]), { kind: 'file', name: 'f.bin', data: content }, `${JSON.stringify(content)} cut at ${cut}`);
      }
    }
  }
  const bound = 'it is larger than 0.0009765625 MiB';
  const cases = [
    ['a name with directories and controls', `File=name=${b64('../etc/pass\x07wd')}:YQ==`, { kind: 'file', name: '_etc_pass_wd', data: 'a' }],
    ['a name that is not base64, no size', 'File=name=*;inline=0:YQ==', { kind: 'file', name: 'download', data: 'a' }],
    ['an inline image is not mine', `File=name=${b64('x.png')};inline=1:YQ==`, { kind: 'not-mine' }],
    ['not a file', 'SetMark', { kind: 'not-mine' }],
    ['a header without its end', `File=name=${'A'.repeat(5000)}`, { kind: 'not-mine' }],
    ['over the bound, from the header alone', `File=name=${b64('big')};size=1025:`, { kind: 'refused', name: 'big', why: bound }],
    ['over the bound, without a size', `File=name=${b64('big')}:${'A'.repeat(1400)}`, { kind: 'refused', name: 'big', why: bound }],
    ['shorter than announced', `File=name=${b64('s')};size=9:YWJj`, { kind: 'refused', name: 's', why: '3 bytes arrived of the 9 announced' }],
    ['not base64', `File=name=${b64('o')}:YW*J`, { kind: 'refused', name: 'o', why: 'its content is not base64' }],
    ['one character too many', `File=name=${b64('o')}:YWJjZ`, { kind: 'refused', name: 'o', why: 'its content is not base64' }],
  ];
  for (const [name, text, want] of cases) assert.deepEqual(read(text, [], 1024), want, name);
  // cut off before its end
  const reader = new InlineFileReader();
  reader.put(codes('File=name=YQ==:YWJj'), 0, 19);
  assert.deepEqual(reader.end(false), { kind: 'refused', name: 'a', why: 'it was cut off' });
});

test("the page's files import only from their own layer or below, and never in a circle", () => {
  // lowest first: helpers without the page's objects; objects that each own
  // their part of the page; the client's parts; the client; the Preact UI;
  // the entry points (the page, the recording player, each chunk)
  const layers = [
    ['protocol', 'address', 'bind', 'themes', 'options', 'query', 'flow', 'endings', 'progress', 'join', 'share', 'resume', 'sessions', 'sixel', 'inline-file', 'element'],
    ['chunks', 'connection', 'overlay', 'clipboard', 'status', 'keystrip', 'renderer', 'sizing', 'replies', 'reconnect', 'settings-form', 'settings', 'share-view', 'zmodem', 'replay', 'search', 'search-bar', 'downloads', 'sessions-view', 'sessions-panel'],
    ['session-resume', 'sharing', 'preferences', 'transfers', 'output'],
    ['xterm'],
    ['modal', 'terminal-pane', 'app'],
    ['index', 'replay-main', ...readdirSync(resolve(root, 'html/src/chunks')).map((f) => `chunks/${f.replace(/\.ts$/, '')}`)],
  ];
  const src = resolve(root, 'html/src');
  const layerOf = new Map(layers.flatMap((names, i) => names.map((name) => [name, i])));
  const files = readdirSync(src, { recursive: true }).filter((f) => /\.tsx?$/.test(f) && !f.endsWith('.d.ts'));
  const imports = new Map();
  for (const file of files) {
    const name = file.replace(/\.tsx?$/, '');
    assert.ok(layerOf.has(name), `${file} has a layer`);
    const text = readFileSync(resolve(src, file), 'utf8');
    const targets = [...text.matchAll(/(?:from|import\()\s*'(\.{1,2}\/[^']+)'/g)].map((m) => relative(src, resolve(src, dirname(file), m[1])));
    imports.set(name, targets);
    for (const target of targets) assert.ok(layerOf.get(target) <= layerOf.get(name), `${name} imports ${target}, which is above it`);
  }
  // a circle within a layer
  const state = new Map();
  const visit = (name, path) => {
    assert.notEqual(state.get(name), 'open', `a circle: ${[...path, name].join(' -> ')}`);
    if (state.get(name) === 'done') return;
    state.set(name, 'open');
    for (const target of imports.get(name) ?? []) visit(target, [...path, name]);
    state.set(name, 'done');
  };
  for (const name of imports.keys()) visit(name, []);
});
