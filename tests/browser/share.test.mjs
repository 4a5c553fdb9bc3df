// A shared session from the page's side, in three browsers: the owner's
// Share panel gives a view link and a control link; the members see the
// same screen and the same list; only the keyboard holder's typing reaches
// the shell (a page without the keyboard sends none, and what a page sends
// anyway is dropped); the keyboard moves on request and prompt, by a pass,
// back to the owner, and to a controller when the owner has left; the
// terminal takes the holder's size everywhere.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Kobu } from '../lib/kobu.mjs';
import { enter, launchBrowser, openPage, overlays, relay, resizes, screenText, waitFor, waitOverlay, waitScreen } from './lib.mjs';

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

async function withKobu(args, fn) {
  const kobu = new Kobu(args, { env });
  try {
    await kobu.ready();
    await fn(kobu);
  } finally {
    await kobu.stop();
  }
}

// Runs before the page: keeps each WebSocket the page opens, so a test can
// send what the page itself would not.
function keepSockets() {
  const Native = window.WebSocket;
  window.__sockets = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      window.__sockets.push(this);
    }
  };
}

// An INPUT message sent on the page's current socket behind its back.
function forgeInput(page, text) {
  return page.evaluate((t) => window.__sockets.at(-1).send(new TextEncoder().encode(`0${t}`)), text);
}

function open(url, viewport, phone = false) {
  return openPage(browser, url, { viewport, init: [keepSockets], phone });
}

// The strip as each member sees it, without the "(you)" that differs.
async function strip(page) {
  const text = await page.evaluate(() => document.querySelector('.kobu-share.shown .kobu-share-who')?.textContent ?? '');
  return text.replace(/ \(you\)/g, '');
}

async function waitStrip(page, re) {
  let last = '';
  return waitFor(async () => re.test((last = await strip(page))) && last, { what: () => `the strip to match ${re}; it shows "${last}"` });
}

// The name the strip gives this page's own member.
function myName(page) {
  return page.evaluate(() => {
    for (const e of document.querySelectorAll('.kobu-share-who b, .kobu-share-watching span')) {
      if (e.textContent.endsWith(' (you)')) return e.textContent.slice(0, -6);
    }
    return null;
  });
}

// The holder's name in the strip.
async function holder(page) {
  return /^\u2328 (.*?)watching: /.exec(await strip(page))?.[1];
}

function size(page) {
  return page.evaluate(() => ({ columns: window.term.cols, rows: window.term.rows }));
}

// The terminal's drawn screen fits the box it is in.
function fitsBox(page) {
  return page.evaluate(() => {
    const screen = document.querySelector('.xterm-screen').getBoundingClientRect();
    const box = document.querySelector('.kobu-term').getBoundingClientRect();
    return screen.width <= box.width + 0.5 && screen.height <= box.height + 0.5;
  });
}

// The INPUT messages the page itself sent (forged ones say "forged").
function inputs(record) {
  return record.sent.filter((m) => m[0] === 0x30 && !m.includes('forged')).length;
}

// Sends a forged INPUT after what was typed, and waits until the record
// has it: whatever the page sent for the typing is recorded by then.
async function forgeAfterTyping(page, record, text) {
  const seen = record.sent.length;
  await forgeInput(page, text);
  await waitFor(() => record.sent.slice(seen).some((m) => m.includes(text)), { what: 'the forged input on the socket' });
}

// What the owner's Share panel gives.
async function links(page) {
  const button = page.locator('.kobu-share-button');
  await button.waitFor({ state: 'visible' });
  if ((await button.getAttribute('aria-expanded')) !== 'true') await button.click();
  const view = await page.locator('.kobu-share-link-view').inputValue();
  const control = await page.locator('.kobu-share-link-control').inputValue();
  return { view, control };
}

test('owner, viewer and controller: one screen, one list, one keyboard that moves, the holder\'s size', async () => {
  await withKobu(['-W', '--share', ...SHELL], async (kobu) => {
    const owner = await open(`${kobu.url}/`, { width: 1000, height: 600 });
    const pages = [owner];
    try {
      await waitScreen(owner.page, PROMPT);
      const { view, control } = await links(owner.page);
      const base = `${kobu.url}/#join=`;
      assert.match(view, new RegExp(`^${base.replace(/[.?]/g, '\\$&')}view~[0-9a-f]{32}\\.[^~]+~[A-Za-z0-9_-]{22}$`));
      assert.match(control, /#join=control~/);
      const [, id, viewSecret] = view.split('~');
      assert.equal(control.split('~')[1], id);
      await owner.page.keyboard.press('Escape');

      // the viewer's window is smaller than the owner's, the controller's larger
      const viewer = await open(view, { width: 900, height: 540 });
      pages.push(viewer);
      const controller = await open(control, { width: 1200, height: 720 });
      pages.push(controller);
      for (const { page } of [viewer, controller]) await waitScreen(page, PROMPT);

      // the secret went only into JSON_INIT, and the address bar lost it
      assert.equal(new URL(viewer.page.url()).hash, '');
      for (const url of [...viewer.record.requests, ...viewer.record.sockets]) assert.ok(!url.includes(viewSecret), url);
      const init = JSON.parse(viewer.record.sent.find((m) => m[0] === 0x7b).toString('utf8'));
      assert.deepEqual(init.join, { id, role: 'view', secret: viewSecret });
      assert.equal(init.resume, undefined);
      assert.match(viewer.record.sockets[0], new RegExp(`/ws\\?instance=${encodeURIComponent(id.slice(id.indexOf('.') + 1))}$`));

      // everyone sees the same list: the owner holds the keyboard, two watch
      const list = await waitStrip(owner.page, /watching: .+, .+/);
      assert.equal(await holder(owner.page), await myName(owner.page));
      for (const { page } of [viewer, controller]) await waitStrip(page, new RegExp(`^${list.replace(/[()]/g, '\\$&')}$`));

      // a flood: all three end up with the same buffer, at the owner's size
      await owner.page.locator('.xterm').click();
      await enter(owner.page, 'for i in $(seq 1 3000); do echo flood-line-$i; done; echo flood-end');
      for (const { page } of pages) await waitScreen(page, /^flood-end\nkobu\$ $/m);
      const screens = await Promise.all(pages.map(({ page }) => screenText(page)));
      assert.equal(screens[1], screens[0], 'viewer and owner');
      assert.equal(screens[2], screens[0], 'controller and owner');
      const ownerSize = await size(owner.page);
      for (const { page } of [viewer, controller]) assert.deepEqual(await size(page), ownerSize);
      // the viewer's smaller window draws it with a smaller font that fits
      assert.ok((await viewer.page.evaluate(() => window.term.options.fontSize)) < 13);
      assert.ok(await fitsBox(viewer.page), 'the viewer draws the whole terminal');

      // the viewer types: nothing goes out, it is told once, and what its
      // socket sends anyway reaches nothing
      await viewer.page.locator('.xterm').click();
      await enter(viewer.page, 'echo viewer-typed');
      await waitOverlay(viewer.page, 'You are watching: typing does not reach the command');
      await forgeAfterTyping(viewer.page, viewer.record, 'echo viewer-forged\r');
      assert.equal(inputs(viewer.record), 0);
      const told = (await overlays(viewer.page)).filter((t) => t.startsWith('You are watching'));
      assert.equal(told.length, 1, 'told once for a whole line typed');
      await enter(owner.page, 'echo owner-mark-1');
      await waitScreen(viewer.page, /^owner-mark-1$/m);
      for (const { page } of pages) assert.doesNotMatch(await screenText(page), /^viewer-(typed|forged)$/m);

      // the controller asks; the owner's prompt gives the keyboard
      await controller.page.getByRole('button', { name: 'Ask for the keyboard' }).click();
      const prompt = owner.page.locator('.kobu-share-request');
      await prompt.waitFor({ state: 'visible' });
      assert.match(await prompt.textContent(), /asks for the keyboard/);
      const controllerName = await myName(controller.page);
      assert.match(await prompt.textContent(), new RegExp(`^${controllerName} asks for the keyboard`));
      await prompt.getByRole('button', { name: 'Give', exact: true }).click();
      for (const { page } of pages) await waitFor(async () => (await holder(page)) === controllerName, { what: 'every strip to name the new holder' });

      // the controller's keys arrive, the owner's no longer do
      await controller.page.locator('.xterm').click();
      await enter(controller.page, 'echo from-controller-$((6*7))');
      for (const { page } of pages) await waitScreen(page, /^from-controller-42$/m);
      const ownerInputs = inputs(owner.record);
      await owner.page.locator('.xterm').click();
      await enter(owner.page, 'echo owner-typed');
      await forgeAfterTyping(owner.page, owner.record, 'echo owner-forged\r');
      assert.equal(inputs(owner.record), ownerInputs, 'the owner\'s page sent no input without the keyboard');
      await enter(controller.page, 'echo controller-mark-2');
      await waitScreen(owner.page, /^controller-mark-2$/m);
      for (const { page } of pages) assert.doesNotMatch(await screenText(page), /^owner-(typed|forged)$/m);

      // the size follows the holder: the larger window of the controller
      const controllerSize = await size(controller.page);
      assert.notDeepEqual(controllerSize, ownerSize);
      for (const { page } of [owner, viewer]) {
        await waitFor(async () => JSON.stringify(await size(page)) === JSON.stringify(controllerSize), { what: 'the holder\'s size' });
        assert.ok(await fitsBox(page));
      }
      await enter(controller.page, 'stty size');
      await waitScreen(viewer.page, new RegExp(`^${controllerSize.rows} ${controllerSize.columns}$`, 'm'));

      // the controller gives it back: the owner types again, at its own size
      await controller.page.getByRole('button', { name: 'Give the keyboard back' }).click();
      await waitFor(async () => (await holder(controller.page)) !== controllerName, { what: 'the keyboard back with the owner' });
      await waitFor(async () => JSON.stringify(await size(viewer.page)) === JSON.stringify(ownerSize), { what: 'the owner\'s size again' });
      assert.equal(await owner.page.evaluate(() => window.term.options.fontSize), 13, 'the owner\'s own font again');
      await owner.page.locator('.xterm').click();
      await enter(owner.page, 'echo owner-again');
      await waitScreen(viewer.page, /^owner-again$/m);

      // the owner passes it on, and it comes back
      await owner.page.locator('.kobu-share-pass').selectOption({ label: controllerName });
      await waitFor(async () => (await holder(viewer.page)) === controllerName, { what: 'the pass' });
      await controller.page.getByRole('button', { name: 'Give the keyboard back' }).click();
      await waitFor(async () => (await holder(viewer.page)) !== controllerName, { what: 'the keyboard back' });

      // the owner leaves: nobody holds the keyboard, and a request is granted at once
      await owner.context.close();
      pages.shift();
      for (const { page } of pages) await waitStrip(page, /^\u2328 nobody/);
      await controller.page.getByRole('button', { name: 'Ask for the keyboard' }).click();
      for (const { page } of pages) await waitFor(async () => (await holder(page)) === controllerName, { what: 'the request granted' });
      await controller.page.locator('.xterm').click();
      await enter(controller.page, 'echo after-the-owner');
      await waitScreen(viewer.page, /^after-the-owner$/m);

      // a reload of a member's tab joins again with the link it kept
      const sent = viewer.record.sent.length;
      await viewer.page.reload();
      await waitScreen(viewer.page, /^after-the-owner$/m);
      const again = JSON.parse(viewer.record.sent.slice(sent).find((m) => m[0] === 0x7b).toString('utf8'));
      assert.deepEqual(again.join, { id, role: 'view', secret: viewSecret });

      // the viewer never sized the terminal
      assert.deepEqual(resizes(viewer.record), []);
      for (const { record } of [viewer, controller]) assert.deepEqual(record.errors, []);
    } finally {
      for (const { context } of pages) await context.close();
    }
  });
});

test('a phone viewer of a wide session reads it at a readable font and scrolls to its last column; it has no key strip', async () => {
  await withKobu(['-W', '--share', ...SHELL], async (kobu) => {
    const owner = await open(`${kobu.url}/?keyStrip=true`, { width: 1800, height: 600 });
    let viewer;
    try {
      await waitScreen(owner.page, PROMPT);
      const { columns } = await size(owner.page);
      assert.ok(columns >= 200, `${columns} columns`);
      await owner.page.locator('.xterm').click();
      // a row as wide as the terminal, whose last column holds the T of LAST
      await enter(owner.page, "printf 'first%*s\\n' $(($(tput cols) - 5)) LAST");
      await waitScreen(owner.page, /^first +LAST$/m);
      viewer = await open((await links(owner.page)).view, { width: 390, height: 844 }, true);
      await waitScreen(viewer.page, /^first +LAST$/m);
      await waitFor(async () => (await size(viewer.page)).columns === columns, { what: 'the owner\'s size' });
      // the one who types keeps the key strip it asked for; a viewer, whose keys go nowhere, has none
      assert.equal(await owner.page.evaluate(() => !!document.querySelector('.kobu-keys')), true, 'the owner\'s strip');
      assert.equal(await viewer.page.evaluate(() => !!document.querySelector('.kobu-keys')), false, 'the viewer\'s strip');
      const font = await viewer.page.evaluate(() => window.term.options.fontSize);
      assert.ok(font >= 9, `font ${font}`);
      // the box scrolls to the row's last cell, which is then in the window, drawn by the terminal
      const last = await viewer.page.evaluate(() => {
        const term = window.term;
        const buffer = term.buffer.active;
        let row = -1;
        for (let y = buffer.viewportY; y < buffer.viewportY + term.rows; y++) {
          if (/^first +LAST$/.test(buffer.getLine(y).translateToString(true))) row = y - buffer.viewportY;
        }
        const box = document.querySelector('.kobu-term');
        box.scrollLeft = box.scrollWidth;
        const screen = document.querySelector('.xterm-screen').getBoundingClientRect();
        const cell = { width: screen.width / term.cols, height: screen.height / term.rows };
        const x = screen.left + (term.cols - 0.5) * cell.width;
        const y = screen.top + (row + 0.5) * cell.height;
        const hit = document.elementFromPoint(x, y);
        return {
          row,
          inWindow: x > 0 && x < window.innerWidth && y > 0 && y < window.innerHeight,
          drawn: !!hit?.closest('.xterm-screen'),
          text: buffer.getLine(buffer.viewportY + row).getCell(term.cols - 1).getChars(),
        };
      });
      assert.deepEqual(last, { row: last.row, inWindow: true, drawn: true, text: 'T' });
      assert.ok(last.row >= 0, 'the row is on the screen');
      assert.deepEqual(viewer.record.errors, []);
    } finally {
      await owner.context.close();
      await viewer?.context.close();
    }
  });
});

test('a revoked link no longer joins, a full session refuses, each page says why; a lost member joins again', async () => {
  await withKobu(['-W', '--share', '--max-viewers', '1', ...SHELL], async (kobu) => {
    const owner = await open(`${kobu.url}/`);
    const pages = [owner];
    const cable = await relay(kobu.port);
    try {
      await waitScreen(owner.page, PROMPT);
      const old = await links(owner.page);
      await owner.page.getByRole('button', { name: 'Revoke links' }).click();
      const fresh = await waitFor(async () => {
        const now = await links(owner.page);
        return now.view !== old.view && now.control !== old.control && now;
      }, { what: 'new links after the revoke' });

      const refused = await open(old.view);
      pages.push(refused);
      await waitFor(async () => /could not join the shared session: the link is not valid/.test(await refused.page.locator('.kobu-banner').textContent()), {
        what: 'the refusal of a revoked link',
      });

      const first = await open(fresh.control.replace(kobu.url, cable.url));
      pages.push(first);
      await waitScreen(first.page, PROMPT);
      // the owner keeps the keyboard: its prompt goes, and nothing moves
      const ownerName = await myName(owner.page);
      await first.page.getByRole('button', { name: 'Ask for the keyboard' }).click();
      const prompt = owner.page.locator('.kobu-share-request');
      await prompt.getByRole('button', { name: 'Keep', exact: true }).click();
      await prompt.waitFor({ state: 'detached' });
      assert.equal(await holder(first.page), ownerName);
      await owner.page.locator('.xterm').click();
      await enter(owner.page, 'echo still-the-owner');
      await waitScreen(first.page, /^still-the-owner$/m);
      const second = await open(fresh.view);
      pages.push(second);
      await waitFor(async () => /could not join the shared session: too many viewers/.test(await second.page.locator('.kobu-banner').textContent()), {
        what: 'the refusal of a full session',
      });
      // a full session may have room later: the tab keeps its link; a revoked one is forgotten
      assert.notEqual(await second.page.evaluate(() => sessionStorage.getItem('kobu-join')), null);
      assert.equal(await refused.page.evaluate(() => sessionStorage.getItem('kobu-join')), null);

      // the member's network goes: it joins again by itself, with its link
      const sent = first.record.sent.length;
      cable.cut();
      await waitOverlay(first.page, 'Reconnected');
      const init = JSON.parse(await waitFor(() => first.record.sent.slice(sent).find((m) => m[0] === 0x7b), { what: 'a second JSON_INIT' }));
      assert.equal(init.join.role, 'control');
      assert.equal(init.resume, undefined);
      assert.equal(first.record.sockets.length, 2);
      assert.match(first.record.sockets[1], /\/ws\?instance=/);
      await enter(owner.page, 'echo after-the-cut');
      await waitScreen(first.page, /^after-the-cut$/m);
    } finally {
      for (const { context } of pages) await context.close();
      await cable.close();
    }
  });
});

function banner(page) {
  return page.evaluate(() => document.querySelector('.kobu-banner')?.textContent ?? '');
}

test('the owner takes the keyboard back and removes a member; everyone is told the same words when the command exits', async () => {
  await withKobu(['-W', '--share', ...SHELL], async (kobu) => {
    const owner = await open(`${kobu.url}/`);
    const pages = [owner];
    const opened = [owner];
    try {
      await waitScreen(owner.page, PROMPT);
      const { view, control } = await links(owner.page);
      await owner.page.keyboard.press('Escape');
      const controller = await open(control);
      const viewer = await open(view);
      const leaving = await open(view);
      pages.push(controller, viewer, leaving);
      opened.push(controller, viewer, leaving);
      for (const { page } of pages) await waitScreen(page, PROMPT);
      await waitStrip(owner.page, /watching: .+, .+, .+/);
      const ownerName = await myName(owner.page);
      const controllerName = await myName(controller.page);
      const leavingName = await myName(leaving.page);

      // passed on, the holder keeps it; the owner takes it back without asking
      await owner.page.locator('.kobu-share-pass').selectOption({ label: controllerName });
      for (const { page } of pages) await waitFor(async () => (await holder(page)) === controllerName, { what: 'the pass' });
      assert.equal(await controller.page.getByRole('button', { name: 'Take the keyboard' }).count(), 0, 'only the owner takes it');
      await owner.page.getByRole('button', { name: 'Take the keyboard' }).click();
      for (const { page } of pages) await waitFor(async () => (await holder(page)) === ownerName, { what: 'the keyboard back with the owner' });
      await owner.page.locator('.xterm').click();
      await enter(owner.page, 'echo owner-took-it');
      await waitScreen(viewer.page, /^owner-took-it$/m);

      // removed from the Share panel: that page says so, the others' lists lose it
      await links(owner.page);
      await owner.page.getByRole('button', { name: `Remove ${leavingName}` }).click();
      await waitFor(async () => /^The owner removed you from this shared session\./.test(await banner(leaving.page)), { what: "the removed member's words" });
      await waitFor(async () => !(await strip(viewer.page)).includes(leavingName), { what: 'the list without the removed member' });
      pages.pop();

      // a revoke asks about those who came by the links: they stay, or go
      const panel = owner.page.locator('.kobu-share-panel');
      await owner.page.getByRole('button', { name: 'Revoke links' }).click();
      await waitFor(async () => /2 people joined with these links\. Remove them too\?/.test(await panel.textContent()), { what: 'the question' });
      await owner.page.getByRole('button', { name: 'Revoke, they stay' }).click();
      const fresh = await waitFor(async () => {
        const now = await links(owner.page);
        return now.view !== view && now;
      }, { what: 'new links' });
      const late = await open(fresh.view);
      opened.push(late);
      await waitScreen(late.page, PROMPT);
      await owner.page.getByRole('button', { name: 'Revoke links' }).click();
      await waitFor(async () => /1 person joined with these links/.test(await panel.textContent()), { what: 'the question about the late one' });
      await owner.page.getByRole('button', { name: 'Revoke and remove them' }).click();
      await waitFor(async () => /^The owner removed you/.test(await banner(late.page)), { what: 'the late viewer removed' });
      for (const { page } of pages) assert.equal(await banner(page), '', 'the others stay');
      await owner.page.locator('.kobu-share-button').click();

      // the command exits under another holder's hands: the words are the same
      await owner.page.locator('.kobu-share-pass').selectOption({ label: controllerName });
      await waitFor(async () => (await holder(controller.page)) === controllerName, { what: 'the pass' });
      await controller.page.locator('.xterm').click();
      await enter(controller.page, 'exit 7');
      const words = await Promise.all(pages.map(({ page }) => waitFor(async () => (await banner(page)) || null, { what: 'the words at the end' })));
      assert.match(words[0], /The command exited with status 7/);
      assert.deepEqual(words, [words[0], words[0], words[0]], 'owner, controller and viewer');
    } finally {
      for (const { context } of opened) await context.close();
    }
  });
});
