// The Sessions panel: a button beside Share and the gear (and Ctrl+Shift+E)
// that lists the identity's own sessions on this server, to take one into
// this tab, open one in a new tab or end one. It also asks a new tab first
// (the identity has detached sessions: resume one, or start a new one),
// and is what a tab offers once its session went elsewhere, in place of a
// new shell. The list and the ends go over HTTP; its contents come as a
// chunk of their own the first time it opens.
import { bindAll, listen, type Disposable } from './bind';
import { loadChunk } from './chunks';
import { endAddress, parseSessionList, sessionLink, sessionsAddress, type SessionEntry, type SessionList } from './sessions';
import type { sessionsView } from './sessions-view';

export interface SessionsHost {
  // this tab's session, when it shows one
  here(): string | undefined;
  // takes the session into this tab
  open(entry: SessionEntry): void;
  // ends this tab's own session on purpose
  endHere(): void;
  // a new session of this page's user, in a tab that has none
  newSession(): void;
  // the panel closed: the terminal takes the keys again
  closed(): void;
}

// The list, or the words of why there is none.
export async function fetchSessions(): Promise<SessionList | string> {
  try {
    const resp = await fetch(sessionsAddress(window.location), { cache: 'no-store' });
    if (resp.status === 403) {
      const { error } = await resp.json().catch(() => ({ error: undefined }));
      return error ? `${error}.` : 'This server does not list sessions.';
    }
    if (!resp.ok) return `The server answered ${resp.status}.`;
    return parseSessionList(await resp.json()) ?? 'The server answered something else than a list.';
  } catch {
    return 'The server cannot be reached.';
  }
}

// Ends one of the identity's sessions: its command gets the close signal.
async function endSession(id: string): Promise<string | undefined> {
  try {
    const resp = await fetch(endAddress(window.location), {
      method: 'POST',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json', 'X-Kobu-Request': 'end' },
      body: JSON.stringify({ id }),
    });
    if (resp.ok) return undefined;
    const { error } = await resp.json().catch(() => ({ error: undefined }));
    return error ?? `the server answered ${resp.status}`;
  } catch {
    return 'the server cannot be reached';
  }
}

export class SessionsPanel {
  private panel: HTMLElement | undefined;
  private button = document.createElement('button');
  private outside: Disposable | undefined;
  private keys: Disposable | undefined;
  // what the panel says first, and whether it asks a tab without a session
  private note: string | undefined;
  private ask = false;
  private shown = 0;

  constructor(box: HTMLElement, private host: SessionsHost) {
    bindAll(this);
    const { button } = this;
    button.type = 'button';
    button.className = 'kobu-sessions-button';
    button.hidden = true;
    button.textContent = 'Sessions';
    button.title = 'Your sessions (Ctrl+Shift+E)';
    button.setAttribute('aria-expanded', 'false');
    button.addEventListener('mousedown', (e) => e.preventDefault());
    button.addEventListener('click', () => this.toggle());
    box.append(button);
  }

  // Shown only where the server lists this user's sessions.
  available(on: boolean): void {
    this.button.hidden = !on;
  }

  get isOpen(): boolean {
    return !!this.panel;
  }

  toggle(): void {
    if (this.panel) this.close();
    else this.show();
  }

  // Opens the panel (again) with a fresh list. note: why it opened; ask:
  // the tab has no session, and offers New session beside the list.
  show(note?: string, ask = false, list?: SessionList): void {
    this.note = note;
    this.ask = ask;
    const shown = ++this.shown;
    Promise.all([
      loadChunk<{ sessionsView: typeof sessionsView }>('sessions'),
      list ? Promise.resolve(list) : fetchSessions(),
    ]).then(
      ([{ sessionsView }, list]) => {
        if (shown !== this.shown) return;
        const panel = sessionsView(this.note, list, {
          here: this.host.here(),
          ask: this.ask,
          open: (entry) => {
            this.close();
            this.host.open(entry);
          },
          newTab: (entry) => window.open(sessionLink(window.location, entry.id), '_blank', 'noopener'),
          end: this.end,
          newSession: () => {
            this.close();
            this.host.newSession();
          },
          refresh: () => this.show(this.note, this.ask),
        });
        this.place(panel);
      },
      () => {
        // the chunk did not load (its load said why): the next toggle asks again
      },
    );
  }

  private place(panel: HTMLElement): void {
    const first = !this.panel;
    if (this.panel) this.panel.replaceWith(panel);
    else this.button.after(panel);
    this.panel = panel;
    this.button.setAttribute('aria-expanded', 'true');
    if (first) {
      this.outside = listen(document, 'mousedown', (e: Event) => {
        if (!this.ask && this.panel && !this.panel.contains(e.target as Node) && e.target !== this.button) this.close();
      });
      this.keys = listen(document, 'keydown', (e: KeyboardEvent) => {
        if (e.key === 'Escape' && !this.ask) this.close();
      });
    }
    (panel.querySelector('button') as HTMLElement | null)?.focus();
  }

  // End asks first; this tab's own ends through its connection.
  private end(entry: SessionEntry): void {
    const here = entry.id === this.host.here();
    if (!window.confirm(`End the session "${entry.title || entry.id}"? Its command is ended.`)) return;
    if (here) {
      this.close();
      this.host.endHere();
      return;
    }
    endSession(entry.id).then((error) => this.show(error ? `Could not end it: ${error}.` : 'The session was ended.', this.ask));
  }

  close(): void {
    this.shown++;
    const was = !!this.panel;
    this.panel?.remove();
    this.panel = undefined;
    this.ask = false;
    this.outside?.dispose();
    this.keys?.dispose();
    this.outside = this.keys = undefined;
    this.button.setAttribute('aria-expanded', 'false');
    if (was) this.host.closed();
  }

  dispose(): void {
    this.close();
    this.button.remove();
  }
}
