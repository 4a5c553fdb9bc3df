// The Sessions panel's contents, built by a chunk of its own the first time
// the panel opens: the identity's sessions, each with Open, Open in a new
// tab and End, this tab's own with End session, and New session where the
// tab has none. It holds no state: the panel builds it again for each list.
import { describeSession, type SessionEntry, type SessionList } from './sessions';
import { element } from './element';

export interface SessionsViewActions {
  here: string | undefined;      // this tab's session
  ask: boolean;                  // the tab has no session: Resume, or New session
  open(entry: SessionEntry): void;
  newTab(entry: SessionEntry): void;
  end(entry: SessionEntry): void;
  newSession(): void;
  refresh(): void;
}

function button(text: string, action: () => void, className?: string): HTMLButtonElement {
  const b = element('button', className, text);
  b.type = 'button';
  b.addEventListener('click', action);
  return b;
}

// note: what the panel says first (why it opened); list: the server's
// answer, or the words of why there is none.
export function sessionsView(note: string | undefined, list: SessionList | string, a: SessionsViewActions): HTMLElement {
  const panel = element('div', 'kobu-sessions-panel');
  panel.setAttribute('role', 'dialog');
  panel.setAttribute('aria-label', 'Your sessions');
  panel.append(element('strong', undefined, 'Your sessions'));
  if (note) panel.append(element('p', 'kobu-sessions-note', note));
  if (typeof list === 'string') {
    panel.append(element('p', 'kobu-sessions-none', list));
  } else {
    const shown = a.ask ? list.sessions.filter((s) => s.state === 'detached') : list.sessions;
    if (!shown.length) panel.append(element('p', 'kobu-sessions-none', 'No other session of yours runs on this server.'));
    const rows = element('ul', 'kobu-sessions-list');
    for (const entry of shown) {
      const here = entry.id === a.here;
      const row = element('li');
      row.dataset.id = entry.id;
      row.append(element('span', 'kobu-sessions-what', describeSession(entry, here)));
      const actions = element('span', 'kobu-sessions-actions');
      if (here) {
        actions.append(button('End session', () => a.end(entry), 'kobu-sessions-end'));
      } else {
        actions.append(
          button(a.ask ? 'Resume' : 'Open', () => a.open(entry), 'kobu-sessions-open'),
          button('Open in a new tab', () => a.newTab(entry), 'kobu-sessions-tab'),
          button('End', () => a.end(entry), 'kobu-sessions-end'),
        );
      }
      row.append(actions);
      rows.append(row);
    }
    panel.append(rows);
  }
  const footer = element('div', 'kobu-sessions-footer');
  if (!a.here) footer.append(button('New session', a.newSession, 'kobu-sessions-new'));
  footer.append(button('Refresh', a.refresh, 'kobu-sessions-refresh'));
  panel.append(footer);
  return panel;
}
