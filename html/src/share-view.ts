// What a shared session shows besides the terminal: a strip above it with
// who holds the keyboard and who is watching, the holder's prompts for each
// request and the keyboard's moves; and for the owner a Share button whose
// panel gives the two links and revokes them, and lists who is in, each of
// whom the owner may remove. The owner can always take the keyboard back.
// Built from each SHARE_STATE afresh; names are the server's text and go
// in as text only.
import { listen, type Disposable } from './bind';
import type { JoinRole } from './join';
import { memberName, type Member, type ShareCommand, type ShareState } from './share';
import { element } from './element';

export interface ShareHost {
  send(command: ShareCommand): void;
  // the link for a role, once the session's id is known
  link(role: JoinRole): string | undefined;
  // a short notice over the terminal
  notify(text: string): void;
  // the strip came, went or changed height: the terminal has other room
  resized(): void;
  // the keyboard goes back to the terminal
  focus(): void;
}

const ROLE_WORDS: Record<Member['role'], string> = { owner: 'owner', controller: 'may ask for the keyboard', viewer: 'watching only' };

function button(text: string, action: () => void, className?: string): HTMLButtonElement {
  const b = element('button', className, text);
  b.type = 'button';
  // the terminal keeps its focus until something else wants it
  b.addEventListener('mousedown', (e) => e.preventDefault());
  b.addEventListener('click', action);
  return b;
}

export class ShareView {
  private strip = element('div', 'kobu-share');
  private shareButton = button('Share', () => this.togglePanel(), 'kobu-share-button');
  private panel: HTMLElement | undefined;
  private outside: Disposable | undefined;
  private height = 0;
  // the owner asked to revoke while people who came by the links are in:
  // the panel asks whether they go too
  private askingRevoke = false;
  private state: ShareState | undefined;

  // box: the terminal's own box, which holds the Share button; the strip
  // goes right above it in the page's column
  constructor(box: HTMLElement, private host: ShareHost) {
    this.strip.setAttribute('role', 'region');
    this.strip.setAttribute('aria-label', 'Shared session');
    box.before(this.strip);
    this.shareButton.title = 'Links that let others watch this session or ask for its keyboard';
    this.shareButton.setAttribute('aria-expanded', 'false');
    this.shareButton.hidden = true;
    box.append(this.shareButton);
  }

  dispose(): void {
    this.closePanel();
    this.strip.remove();
    this.shareButton.remove();
  }

  // The state of the current connection; undefined once it is gone.
  update(state: ShareState | undefined): void {
    this.state = state;
    this.shareButton.hidden = !state?.links;
    if (!state?.links) this.closePanel();
    else if (this.panel) this.fillPanel(this.panel);
    this.fillStrip(state);
    const height = this.strip.offsetHeight;
    if (height !== this.height) {
      this.height = height;
      this.host.resized();
    }
  }

  // Shown once someone besides the owner is in, or to anyone who joined.
  private fillStrip(state: ShareState | undefined): void {
    const { strip } = this;
    strip.replaceChildren();
    const shown = !!state && (state.members.length > 1 || state.role !== 'owner');
    strip.classList.toggle('shown', shown);
    if (!state || !shown) return;
    strip.append(this.who(state), this.actions(state));
    // the holder answers each request on its own
    if (state.keyboard === state.you) for (const asker of state.requests) strip.append(this.request(state, asker));
  }

  // Who holds the keyboard, and who else is in.
  private who(state: ShareState): HTMLElement {
    const you = (id: number) => (id === state.you ? ' (you)' : '');
    const who = element('div', 'kobu-share-who');
    const keyboard = element('span', 'kobu-share-keyboard');
    keyboard.append('\u2328 ', element('b', undefined, state.keyboard ? memberName(state, state.keyboard) + you(state.keyboard) : 'nobody'));
    keyboard.title = 'Who holds the keyboard: only their typing reaches the command, and the terminal takes the size of their window';
    const watching = element('span', 'kobu-share-watching', 'watching: ');
    const others = state.members.filter((m) => m.id !== state.keyboard);
    others.forEach((m, i) => {
      if (i) watching.append(', ');
      const name = element('span', undefined, m.name + you(m.id));
      name.title = ROLE_WORDS[m.role];
      watching.append(name);
    });
    if (!others.length) watching.append('nobody');
    who.append(keyboard, watching);
    return who;
  }

  // What this member may do with the keyboard: ask for it, give it back,
  // or pass it on.
  private actions(state: ShareState): HTMLElement {
    const { host } = this;
    const holding = state.keyboard === state.you;
    const actions = element('div', 'kobu-share-actions');
    if (state.role === 'controller' && !holding) {
      actions.append(
        button('Ask for the keyboard', () => {
          host.send({ action: 'request' });
          host.notify('Asked for the keyboard');
        }),
      );
    }
    if (holding && state.role !== 'owner') actions.append(button('Give the keyboard back', () => host.send({ action: 'release' })));
    // the owner never waits for a holder to give it back
    if (!holding && state.role === 'owner') {
      const take = button('Take the keyboard', () => {
        host.send({ action: 'take' });
        host.focus();
      });
      take.title = 'Take the keyboard back at once: from now on only your typing reaches the command';
      actions.append(take);
    }
    const takers = state.members.filter((m) => m.id !== state.you && m.role !== 'viewer');
    if (holding && takers.length) {
      const pass = element('select', 'kobu-share-pass');
      pass.setAttribute('aria-label', 'Pass the keyboard');
      pass.add(new Option('Pass the keyboard to\u2026', ''));
      for (const m of takers) pass.add(new Option(m.name, String(m.id)));
      pass.addEventListener('change', () => {
        if (pass.value) host.send({ action: 'pass', to: Number(pass.value) });
        host.focus();
      });
      actions.append(pass);
    }
    return actions;
  }

  // One member's request for the keyboard, as the holder sees it.
  private request(state: ShareState, asker: number): HTMLElement {
    const { host } = this;
    const row = element('div', 'kobu-share-request');
    row.setAttribute('role', 'alert');
    row.append(
      element('span', undefined, `${memberName(state, asker)} asks for the keyboard`),
      button('Give', () => host.send({ action: 'give', to: asker })),
      button('Keep', () => {
        row.remove();
        host.send({ action: 'keep', to: asker });
        host.focus();
      }),
    );
    return row;
  }

  private togglePanel(): void {
    if (this.panel) this.closePanel();
    else this.openPanel();
  }

  private openPanel(): void {
    const panel = (this.panel = element('div', 'kobu-share-panel'));
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-label', 'Share this session');
    this.fillPanel(panel);
    this.shareButton.after(panel);
    this.shareButton.setAttribute('aria-expanded', 'true');
    panel.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') this.closePanel();
    });
    this.outside = listen(document, 'mousedown', (e: Event) => {
      if (!panel.contains(e.target as Node) && e.target !== this.shareButton) this.closePanel();
    });
    (panel.querySelector('button') as HTMLElement | null)?.focus();
  }

  private closePanel(): void {
    this.askingRevoke = false;
    if (!this.panel) return;
    this.panel.remove();
    this.panel = undefined;
    this.outside?.dispose();
    this.outside = undefined;
    this.shareButton.setAttribute('aria-expanded', 'false');
    this.host.focus();
  }

  // The links as they are now: a revoke gives new ones in place.
  private fillPanel(panel: HTMLElement): void {
    const { host } = this;
    panel.replaceChildren(element('header', undefined, 'Share this session'));
    const rows: [JoinRole, string][] = [
      ['view', 'View link: watch only'],
      ['control', 'Control link: watch, and ask for the keyboard'],
    ];
    for (const [role, label] of rows) {
      const link = host.link(role) ?? '';
      const field = element('input', `kobu-share-link-${role}`);
      Object.assign(field, { type: 'text', readOnly: true, value: link });
      field.setAttribute('aria-label', label);
      const row = element('label', 'kobu-share-link');
      row.append(element('span', undefined, label), field, button('Copy', () => this.copy(field)));
      panel.append(row);
    }
    panel.append(element('p', undefined, 'Whoever opens a link must still sign in to this server. The keyboard stays yours until you pass it, and you can take it back at any time.'));
    const revoke = (remove: boolean) => {
      this.askingRevoke = false;
      host.send(remove ? { action: 'revoke', remove } : { action: 'revoke' });
      host.notify(remove ? 'Links revoked, and who came by them removed' : 'Links revoked: the old ones no longer join');
      if (this.panel) this.fillPanel(this.panel);
    };
    const came = this.state?.byLinks ?? 0;
    if (this.askingRevoke && came > 0) {
      const ask = element('div', 'kobu-share-ask');
      ask.setAttribute('role', 'group');
      ask.append(
        element('p', undefined, `${came === 1 ? '1 person' : `${came} people`} joined with these links. Remove them too?`),
        button('Revoke and remove them', () => revoke(true), 'kobu-share-revoke-remove'),
        button('Revoke, they stay', () => revoke(false), 'kobu-share-revoke'),
      );
      panel.append(ask);
    } else {
      panel.append(
        button('Revoke links', () => {
          if (came === 0) return revoke(false);
          this.askingRevoke = true;
          if (this.panel) this.fillPanel(this.panel);
        }, 'kobu-share-revoke'),
        element('p', undefined, 'Revoking makes new links; you choose whether people already in stay.'),
      );
    }
    this.fillMembers(panel);
  }

  // Who is in besides the owner, each with a Remove button.
  private fillMembers(panel: HTMLElement): void {
    const { state, host } = this;
    const joined = state?.members.filter((m) => m.id !== state.you) ?? [];
    if (!joined.length) return;
    const list = element('ul', 'kobu-share-members');
    list.setAttribute('aria-label', 'People in this session');
    for (const m of joined) {
      const row = element('li');
      const remove = button('Remove', () => host.send({ action: 'remove', to: m.id }));
      remove.setAttribute('aria-label', `Remove ${m.name}`);
      row.append(element('span', undefined, `${m.name} (${ROLE_WORDS[m.role]})`), remove);
      list.append(row);
    }
    panel.append(element('header', undefined, 'In this session'), list);
  }

  // The clipboard API needs a secure page; elsewhere the selection is copied.
  private copy(field: HTMLInputElement): void {
    const fallback = () => {
      field.select();
      try {
        this.host.notify(document.execCommand('copy') ? 'Copied' : 'Select the link and copy it');
      } catch {
        this.host.notify('Select the link and copy it');
      }
    };
    if (navigator.clipboard?.writeText) navigator.clipboard.writeText(field.value).then(() => this.host.notify('Copied'), fallback);
    else fallback();
  }
}
