// The page's own logic without a browser: the message type bytes agree in
// server, page and test client; endings; the key strip's modifiers.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import * as ws from '../lib/ws.mjs';
import { loadPageModule } from './lib.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const page = await loadPageModule('protocol.ts');
const { endingOfClose, endingOfRefusal, joinMayRetry } = await loadPageModule('endings.ts');
const { withModifiers } = await loadPageModule('keystrip.ts');

test('message type bytes are the same in the server, the page and the test client', () => {
  const header = readFileSync(resolve(root, 'src/net/tty_messages.h'), 'utf8');
  const server = Object.fromEntries([...header.matchAll(/constexpr char (\w+) = '(.)';/g)].map((m) => [m[1], m[2]]));
  const failed = Number(/constexpr int close_status_failed = (\d+);/.exec(header)?.[1]);
  const names = ['INPUT', 'RESIZE_TERMINAL', 'PAUSE', 'RESUME', 'JSON_INIT', 'OUTPUT', 'SET_WINDOW_TITLE', 'SET_PREFERENCES', 'SESSION_IDENTITY', 'SHARE_COMMAND', 'SHARE_STATE'];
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
    [4004, 'not allowed', 'not-resumed', 'the session could not be resumed: not allowed.', 'enter'],
    [4004, 'too many attempts', 'not-resumed', 'the session could not be resumed: too many attempts.', 'enter'],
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
