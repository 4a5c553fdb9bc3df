// A user's sessions from any browser: sessions left by a closed tab are
// offered to the user's next tab (which starts no shell unasked), one is
// taken back (the same shell) and another ended from the Sessions panel
// (its child goes); another user sees none of them and cannot open one by
// its address; askResume=false starts a session at once.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { enter, launchBrowser, openPage, screenText, waitFor, waitScreen } from './lib.mjs';

const SHELL = ['bash', '--norc', '--noprofile'];
const PROMPT = /^kobu\$ $/m;
const env = { PS1: 'kobu$ ' };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function pidOf(page, tag) {
  await enter(page, `echo ${tag}=$$`);
  const text = await waitScreen(page, new RegExp(`^${tag}=\\d+$`, 'm'));
  return Number(new RegExp(`^${tag}=(\\d+)$`, 'm').exec(text)[1]);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The rows the Sessions panel shows, by session id.
function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll('.kobu-sessions-panel li')].map((li) => li.dataset.id));
}

test('a new browser of the same user is offered its sessions, opens one and ends another; a stranger gets none', async () => {
  const dir = tempDir('kobu-sessions-');
  const audit = join(dir, 'audit.log');
  const kobu = new Kobu(['-W', '-H', 'X-User', '--detach-timeout', '300', '--audit-log', audit, '--', ...SHELL], { env });
  try {
    await kobu.ready();
    const url = `${kobu.url}/`;
    const alice = { 'X-User': 'alice' };

    // Two sessions, in two tabs of one browser, which then closes.
    const first = await openPage(browser, url, { headers: alice });
    await waitScreen(first.page, PROMPT);
    const pid1 = await pidOf(first.page, 'one');
    const second = await first.context.newPage();
    await second.goto(url);
    await waitScreen(second, PROMPT);
    const pid2 = await pidOf(second, 'two');
    await first.context.close();
    await waitFor(() => (kobu.log.match(/detached, kept for/g) ?? []).length === 2, { what: 'both sessions to detach' });

    // Another device: asked first, no shell started (its connection waits
    // without a JSON_INIT).
    const other = await openPage(browser, url, { headers: alice });
    await waitFor(async () => (await rows(other.page)).length === 2, { what: 'the two sessions offered' });
    const note = await other.page.textContent('.kobu-sessions-panel');
    assert.match(note, /resume one, or start a new one/);
    assert.match(note, /detached, ends in \d+ minutes/);
    assert.deepEqual(other.record.sent, []);
    assert.equal(kobu.count('started process'), 2);

    // Resume the first: the same shell, where typing works.
    const ids = await rows(other.page);
    await other.page.click(`.kobu-sessions-panel li[data-id="${ids[0]}"] .kobu-sessions-open`);
    // the connection that waited goes; a new one opens the session
    await waitFor(() => other.record.sockets.length === 2, { what: 'the second connection' });
    assert.match(other.record.sockets[1], /\?instance=/);
    // its screen comes from the history
    await waitScreen(other.page, /^(one|two)=\d+$/m);
    const pid = await pidOf(other.page, 'back');
    assert.ok([pid1, pid2].includes(pid), `pid ${pid}`);
    const endedPid = pid === pid1 ? pid2 : pid1;
    const endedId = ids[1];
    assert.ok(alive(endedPid));

    // End the other from the panel, after the confirmation.
    other.page.on('dialog', (d) => d.accept());
    await other.page.keyboard.press('Control+Shift+E');
    await waitFor(async () => (await rows(other.page)).length === 2, { what: 'the panel' });
    await other.page.click(`.kobu-sessions-panel li[data-id="${endedId}"] .kobu-sessions-end`);
    await waitFor(() => !alive(endedPid), { what: `child ${endedPid} to go` });
    await waitFor(async () => (await rows(other.page)).length === 1, { what: 'the list without it' });
    await waitFor(() => readFileSync(audit, 'utf8').includes('"session_ended_by_owner"'), { what: 'the audit line' });
    assert.ok(alive(pid));
    await other.page.keyboard.press('Escape');

    // Another user sees none and cannot open one by its address.
    const bob = await openPage(browser, `${url}#session=${encodeURIComponent(ids[0])}`, { headers: { 'X-User': 'bob' } });
    await waitFor(() => bob.page.evaluate(() => document.querySelector('.kobu-banner.shown')?.textContent ?? ''), {
      what: 'the refusal',
    }).then((text) => assert.match(text, /not allowed/));
    assert.equal(bob.page.url(), url, 'the fragment is gone from the address');
    const bobs = await bob.page.evaluate(() => fetch('/sessions').then((r) => r.json()));
    assert.deepEqual(bobs.sessions, []);
    assert.doesNotMatch(await screenText(bob.page), PROMPT);
    assert.equal(kobu.count('started process'), 2);
    await waitFor(() => readFileSync(audit, 'utf8').includes('"session_open_refused"'), { what: 'the refusal audited' });
    const refused = readFileSync(audit, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).find((l) => l.event === 'session_open_refused');
    assert.equal(refused.user, 'bob');
    await bob.context.close();

    // Its address on a third device takes it; the tab it left offers the
    // user's sessions on Enter, and starts no shell.
    const phone = await openPage(browser, `${url}#session=${encodeURIComponent(ids[0])}`, { headers: alice });
    await waitScreen(phone.page, /^back=\d+$/m);
    assert.equal(await pidOf(phone.page, 'phone'), pid);
    await waitFor(() => other.page.evaluate(() => document.querySelector('.kobu-banner.shown')?.textContent ?? ''), {
      what: 'the takeover told',
    }).then((text) => assert.match(text, /opened in another tab.*for your sessions/));
    await other.page.keyboard.press('Enter');
    await waitFor(() => other.page.evaluate(() => !!document.querySelector('.kobu-sessions-panel .kobu-sessions-new')), {
      what: 'the panel with New session',
    });
    assert.equal(kobu.count('started process'), 2);

    // The resumed one detaches again; a kiosk's link starts its own at once.
    await other.context.close();
    await phone.context.close();
    await waitFor(() => (kobu.log.match(/detached, kept for/g) ?? []).length === 3, { what: 'the detach' });
    const kiosk = await openPage(browser, `${url}?askResume=false`, { headers: alice });
    await waitScreen(kiosk.page, PROMPT);
    assert.equal(kobu.count('started process'), 3);

    // End session, from the keyboard: the shell goes, nothing detaches.
    const own = await pidOf(kiosk.page, 'kiosk');
    kiosk.page.on('dialog', (d) => d.accept());
    await kiosk.page.keyboard.press('Control+Shift+X');
    await waitFor(() => !alive(own), { what: `child ${own} to go` });
    await waitFor(() => kiosk.page.evaluate(() => document.querySelector('.kobu-banner.shown')?.textContent ?? ''), {
      what: 'the strip',
    }).then((text) => assert.match(text, /You ended the session/));
    assert.equal((kobu.log.match(/detached, kept for/g) ?? []).length, 3);
    await kiosk.context.close();
  } finally {
    await kobu.stop();
  }
});
