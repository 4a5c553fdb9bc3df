// The page's pure functions, compiled from its TypeScript sources with the
// page's own esbuild: addresses, options from the query string, flow-control
// counting and the transfer progress text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadPageModule } from './lib.mjs';

const { wsAddress, tokenAddress, chunkAddress, licensesAddress, resumeAddress } = await loadPageModule('address.ts');
const { parseIdentity, instanceOf } = await loadPageModule('resume.ts');
const { parseQueryOptions } = await loadPageModule('query.ts');
const { parseJoin, joinLink } = await loadPageModule('join.ts');
const { parseShareState, holdsKeyboard, readOnlyNotice } = await loadPageModule('share.ts');
const { countWrite, countCompletion } = await loadPageModule('flow.ts');
const { bytesHuman, progressText, withoutHeaders } = await loadPageModule('progress.ts');

test('addresses follow the page location', () => {
  const cases = [
    [{ protocol: 'http:', host: '127.0.0.1:7681', pathname: '/', search: '' }, 'ws://127.0.0.1:7681/ws', 'http://127.0.0.1:7681/token'],
    [{ protocol: 'http:', host: 'h', pathname: '/base/', search: '?arg=ls' }, 'ws://h/base/ws?arg=ls', 'http://h/base/token'],
    [{ protocol: 'https:', host: 'h:8443', pathname: '/a/b', search: '?x=1&arg=a%20b' }, 'wss://h:8443/a/b/ws?x=1&arg=a%20b', 'https://h:8443/a/b/token'],
    [{ protocol: 'http:', host: 'h', pathname: '/deep///', search: '' }, 'ws://h/deep/ws', 'http://h/deep/token'],
    [{ protocol: 'http:', host: '[::1]:80', pathname: '', search: '?' }, 'ws://[::1]:80/ws?', 'http://[::1]:80/token'],
  ];
  for (const [location, ws, token] of cases) {
    assert.equal(wsAddress(location), ws, JSON.stringify(location));
    assert.equal(tokenAddress(location), token, JSON.stringify(location));
    assert.equal(chunkAddress(location, 'webgl'), token.replace(/token$/, 'chunks/webgl.js'), JSON.stringify(location));
    assert.equal(licensesAddress(location), token.replace(/token$/, 'licenses.txt'), JSON.stringify(location));
  }
  // a reattach adds the instance, encoded, and keeps the page's query as it is
  const resumes = [
    ['ws://h/ws', 'host:7681', 'ws://h/ws?instance=host%3A7681'],
    ['wss://h/base/ws?x=1&arg=a%20b', 'a.b-c_d', 'wss://h/base/ws?x=1&arg=a%20b&instance=a.b-c_d'],
    ['ws://[::1]:80/ws?', 'i', 'ws://[::1]:80/ws?&instance=i'],
  ];
  for (const [ws, instance, url] of resumes) assert.equal(resumeAddress(ws, instance), url);
});

test('an identity is taken only whole and well formed; its instance is what follows the first dot', () => {
  const id = `${'0123456789abcdef'.repeat(2)}.host.example:7681`;
  const good = { id, secret: 'AbC-_123456789012345678', offset: 12345, live: 20000, timeout: 300 };
  assert.deepEqual(parseIdentity(JSON.stringify(good)), good);
  assert.deepEqual(parseIdentity(JSON.stringify({ ...good, extra: 1 })), good);
  // where live output starts: none before the offset, and without a word all of it is
  for (const live of [undefined, 12000, -1, '20000', 1.5]) assert.equal(parseIdentity(JSON.stringify({ ...good, live })).live, 12345, String(live));
  assert.equal(instanceOf(id), 'host.example:7681');
  const bad = [
    null,
    '',
    'not json',
    '[]',
    JSON.stringify({ ...good, id: 'ABCDEF'.repeat(6) + '.x' }),
    JSON.stringify({ ...good, id: '0'.repeat(32) }),
    JSON.stringify({ ...good, id: `${'0'.repeat(32)}.a b` }),
    JSON.stringify({ ...good, id: `${'0'.repeat(32)}.${'x'.repeat(64)}` }),
    JSON.stringify({ ...good, secret: '' }),
    JSON.stringify({ ...good, secret: 'a/b' }),
    JSON.stringify({ ...good, offset: -1 }),
    JSON.stringify({ ...good, offset: 1.5 }),
    JSON.stringify({ ...good, offset: '5' }),
    JSON.stringify({ ...good, offset: 2 ** 53 }),
    JSON.stringify({ ...good, timeout: null }),
  ];
  for (const text of bad) assert.equal(parseIdentity(text), undefined, String(text));
});

test('a join link goes there and back; only a whole, well-formed fragment is a join', () => {
  const id = `${'0123456789abcdef'.repeat(2)}.host:7681`;
  const secret = 'AbC-_1234567890123456789';
  for (const role of ['view', 'control']) {
    const link = joinLink({ origin: 'https://h:8443', pathname: '/base/' }, role, id, secret);
    assert.equal(link, `https://h:8443/base/#join=${role}~${id}~${secret}`);
    assert.deepEqual(parseJoin(new URL(link).hash), { role, id, secret });
  }
  const bad = [
    '',
    '#',
    '#join=',
    `#join=owner~${id}~${secret}`,
    `#join=view~${id}`,
    `#join=view~${id}~${secret}~x`,
    `#join=view~${id}~`,
    `#join=view~${id}~a/b`,
    `#join=view~${id.toUpperCase()}~${secret}`,
    `#join=view~${'0'.repeat(32)}~${secret}`,
    `#join=view~${id}~${secret}&x=1`,
    `#x=1&join=view~${id}~${secret}`,
  ];
  for (const hash of bad) assert.equal(parseJoin(hash), undefined, hash);
});

test('a share state is taken only well formed; the holder and the read-only notice follow from it', () => {
  const members = [
    { id: 1, name: 'alice', role: 'owner' },
    { id: 2, name: 'guest 1', role: 'viewer' },
    { id: 3, name: 'guest 2', role: 'controller' },
  ];
  const good = { you: 3, role: 'controller', keyboard: 1, members, requests: [], columns: 80, rows: 24 };
  assert.deepEqual(parseShareState(JSON.stringify(good)), good);
  const links = { view: 'AbC-_123456789012345678', control: 'xyz_-123456789012345678' };
  assert.deepEqual(parseShareState(JSON.stringify({ ...good, you: 1, role: 'owner', links, by_links: 2, requests: [3, 'x'] })), {
    ...good,
    you: 1,
    role: 'owner',
    links,
    byLinks: 2,
    requests: [3],
  });
  // a count that is none is left out
  assert.equal(parseShareState(JSON.stringify({ ...good, links, by_links: -1 })).byLinks, undefined);
  // links that are no secrets are left out, not the state
  assert.equal(parseShareState(JSON.stringify({ ...good, links: { view: '<b>', control: 'x' } })).links, undefined);
  const bad = [
    'not json',
    'null',
    '[]',
    JSON.stringify({ ...good, you: -1 }),
    JSON.stringify({ ...good, role: 'admin' }),
    JSON.stringify({ ...good, keyboard: '1' }),
    JSON.stringify({ ...good, columns: 0 }),
    JSON.stringify({ ...good, rows: 1.5 }),
    JSON.stringify({ ...good, members: 'alice' }),
    JSON.stringify({ ...good, members: [...members, { id: 4, name: 5, role: 'viewer' }] }),
    JSON.stringify({ ...good, members: [...members, { id: 4, name: 'x', role: 'guest' }] }),
    JSON.stringify({ ...good, requests: {} }),
  ];
  for (const text of bad) assert.equal(parseShareState(text), undefined, text);

  assert.equal(holdsKeyboard(undefined), true, 'a session that is not shared');
  assert.equal(holdsKeyboard({ ...good, keyboard: 3 }), true);
  assert.equal(holdsKeyboard(good), false);
  const notices = [
    [{ ...good, you: 2, role: 'viewer' }, 'You are watching: typing does not reach the command'],
    [good, 'alice has the keyboard: ask for it to type'],
    [{ ...good, keyboard: 0 }, 'Nobody has the keyboard: ask for it to type'],
    [{ ...good, you: 1, role: 'owner', keyboard: 3 }, 'guest 2 has the keyboard: Take the keyboard to type'],
  ];
  for (const [state, words] of notices) assert.equal(readOnlyNotice(state), words);
});

test('query options take the type of the option they name', () => {
  const clientOptions = { rendererType: 'webgl', disableLeaveAlert: false, enableSixel: false, unicodeVersion: '11' };
  const termOptions = { fontSize: 13, theme: { foreground: '#d2d2d2' }, cursorBlink: false, fontFamily: 'x' };
  const cases = [
    ['?disableLeaveAlert=true', { disableLeaveAlert: true }, 0],
    ['?disableLeaveAlert=1', { disableLeaveAlert: true }, 0],
    ['?disableLeaveAlert=false', { disableLeaveAlert: false }, 0],
    // values that do not fit their option are left out one by one
    ['?disableLeaveAlert=yes&fontSize=20', { fontSize: 20 }, 1],
    ['?theme=%7Bnot&fontSize=x&cursorBlink=1', { cursorBlink: true }, 2],
    ['?theme=null&theme=%5B%5D&theme=5', {}, 3],
    ['?theme=%7B%22foreground%22%3A%22%23ff0000%22%7D&theme=%7Bnot', { theme: { foreground: '#ff0000' } }, 1],
    ['?cursorBlink=0', { cursorBlink: false }, 0],
    ['?fontSize=20', { fontSize: 20 }, 0],
    ['?fontSize=20px', { fontSize: 20 }, 0],
    ['?rendererType=canvas', { rendererType: 'canvas' }, 0],
    ['?unicodeVersion=6', { unicodeVersion: '6' }, 0],
    ['?theme=%7B%22foreground%22%3A%22%23ff0000%22%7D', { theme: { foreground: '#ff0000' } }, 0],
    ['?disableReconnect=0', { disableReconnect: '0' }, 1],
    ['?arg=ls&titleFixed=a+b', { titleFixed: 'a b' }, 1],
    ['?windowOptions=%7B%22getWinSizePixels%22%3Atrue%7D&fontSize=9', { fontSize: 9 }, 1],
    ['?writable=true&allowProposedApi=true', {}, 2],
    ['?fontFamily=Mono&fontSize=9&fontSize=11', { fontFamily: 'Mono', fontSize: 11 }, 0],
    ['', {}, 0],
  ];
  for (const [query, expected, warnings] of cases) {
    const warned = [];
    assert.deepEqual(parseQueryOptions(query, clientOptions, termOptions, (m) => warned.push(m)), expected, query);
    assert.equal(warned.length, warnings, `${query}: ${warned}`);
  }
  const warned = [];
  parseQueryOptions('?disableReconnect=1', clientOptions, termOptions, (m) => warned.push(m));
  assert.deepEqual(warned, ['[kobu] maybe unknown option: disableReconnect=1, treating as string']);
  warned.length = 0;
  parseQueryOptions('?theme=%7Bnot', clientOptions, termOptions, (m) => warned.push(m));
  assert.deepEqual(warned, ['[kobu] option theme={not is not a JSON object; ignored']);
});

test('flow control: a checkpoint per 100,000 bytes, PAUSE above 10, RESUME below 4', () => {
  const flow = { limit: 100000, highWater: 10, lowWater: 4 };
  const PLAIN = 0;
  const CHECKPOINT = 1;
  const PAUSE = 2;

  // exactly the limit is no checkpoint; one byte more is one
  const c = { written: 0, pending: 0 };
  assert.equal(countWrite(c, 100000, flow), PLAIN);
  assert.equal(countWrite(c, 1, flow), CHECKPOINT);
  assert.deepEqual(c, { written: 0, pending: 1 });
  assert.equal(countWrite(c, 99999, flow), PLAIN);
  assert.equal(countWrite(c, 2, flow), CHECKPOINT);

  // the eleventh outstanding checkpoint pauses, and so does every one after it
  const steps = [];
  const d = { written: 0, pending: 0 };
  for (let i = 0; i < 12; i++) steps.push(countWrite(d, 100001, flow));
  assert.deepEqual(steps, [...Array(10).fill(CHECKPOINT), PAUSE, PAUSE]);
  assert.equal(d.pending, 12);

  // completions count down; each one that leaves fewer than 4 resumes
  const resumes = [];
  for (let i = 0; i < 14; i++) resumes.push(countCompletion(d, flow));
  // 12 outstanding: the 9th completion leaves 3; the last two find none left
  assert.deepEqual(resumes, [...Array(8).fill(false), ...Array(6).fill(true)]);
  assert.equal(d.pending, 0);
});

test('progress text and human byte counts', () => {
  const human = [
    [[0], '0'],
    [[1], '1.0 bytes'],
    [[1023], '1023.0 bytes'],
    [[1024], '1.0 KB'],
    [[1536, 2], '1.50 KB'],
    [[1048576], '1.0 MB'],
    [[1073741823, 2], '1024.00 MB'],
    [[5 * 1024 ** 3, 0], '5 GB'],
    [[1024 ** 4], '1.0 TB'],
    [[3 * 1024 ** 5, 2], '3.00 PB'],
  ];
  for (const [args, expected] of human) assert.equal(bytesHuman(...args), expected, String(args));

  const progress = [
    [['report.bin', 435200, 1024000], '\rreport.bin 42.50% 425.00 KB/1000.00 KB\x1b[K'],
    [['a', 0, 2048], '\ra 0.00% 0/2.00 KB\x1b[K'],
    [['b c', 3 * 1024 ** 2, 3 * 1024 ** 2, 1536], '\rb c 100.00% 3.00 MB/3.00 MB 1.50 KB/s\x1b[K'],
    [['tiny', 1, 3], '\rtiny 33.33% 1.00 bytes/3.00 bytes\x1b[K'],
    [['empty', 0, 0], '\rempty 100.00% 0/0\x1b[K'],
  ];
  for (const [args, expected] of progress) assert.equal(progressText(...args), expected, String(args));
});

test('ZMODEM hex headers are kept off the screen, other bytes pass', () => {
  const b = (s) => Buffer.from(s, 'latin1');
  const cases = [
    ['rz waiting to receive.**\x18B0100000023be50\r\x8a\x11', 'rz waiting to receive.'],
    ['**\x18B00000000000000\r\x8aafter', 'after'],
    ['plain text', 'plain text'],
    ['a\x18b', 'a\x18b'],
    ['**\x18Bxyz', 'xyz'],
  ];
  for (const [input, expected] of cases) assert.equal(Buffer.from(withoutHeaders(b(input))).toString('latin1'), expected, JSON.stringify(input));
});

test("a session's address names it in the fragment alone; the list is taken only as a list", async () => {
  const { sessionOfFragment, sessionLink, parseSessionList, askResumeOff, leaveWords, sessionsAddress, endAddress } = await loadPageModule('sessions.ts');
  const location = { protocol: 'https:', host: 'h:8443', pathname: '/base/', search: '?arg=x' };
  const id = `${'ab'.repeat(16)}.host:7681`;
  const link = sessionLink(location, id);
  assert.equal(link, `https://h:8443/base/?arg=x#session=${encodeURIComponent(id)}`);
  assert.equal(sessionOfFragment(new URL(link).hash), id);
  for (const hash of ['', '#', '#session=', '#session=%E0%A4%A', '#join=x', '#sessions=x']) assert.equal(sessionOfFragment(hash), undefined, hash);
  assert.equal(sessionsAddress(location), 'https://h:8443/base/sessions');
  assert.equal(endAddress(location), 'https://h:8443/base/sessions/end');

  const entry = { id, title: 'sh', started: 1, last_activity: 2, columns: 80, rows: 24, state: 'detached', seconds_left: 60, viewers: 0, instance: 'host:7681' };
  assert.deepEqual(parseSessionList({ sessions: [entry, { id: 7 }, null, { ...entry, state: 'gone' }], ask_resume: false }), { sessions: [entry], askResume: false });
  assert.equal(parseSessionList({ sessions: [] }).askResume, true);
  for (const bad of [null, 'x', [], { sessions: 'x' }]) assert.equal(parseSessionList(bad), undefined, JSON.stringify(bad));
  assert.deepEqual([false, 'false', 0, '0', true, 'true', null, undefined].map(askResumeOff), [true, true, true, true, false, false, false, false]);
  assert.match(leaveWords(300), /keeps running for 5 minutes; you can resume it from the Sessions panel/);
  assert.match(leaveWords(0), /terminate the command/);
});
