// What a shared session shows besides the terminal: a strip above it with
// who holds the keyboard and who is watching, the holder's prompts for each
// request and the keyboard's moves; and for the owner a Share button whose
// panel gives the two links and revokes them. Built from each SHARE_STATE
// afresh; names are the server's text and go in as text only.
import { listen, type Disposable } from './bind';
import type { JoinRole } from './join';
import { memberName, type Member, type ShareCommand, type ShareState } from './share';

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

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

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
    panel.append(
      element('p', undefined, 'Whoever opens a link must still sign in to this server. The keyboard stays yours until you pass it.'),
      button('Revoke links', () => {
        host.send({ action: 'revoke' });
        host.notify('Links revoked: the old ones no longer join');
      }, 'kobu-share-revoke'),
      element('p', undefined, 'Revoking makes new links; people already in stay.'),
    );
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
