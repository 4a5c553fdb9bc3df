// Joining someone else's session with a link: the link's fragment
// ("#join=<role>~<session id>~<secret>") names the session and carries the
// role's secret. Browsers never send a fragment in a request, so the secret
// reaches the server only in JSON_INIT; the page takes it out of the address
// bar at once (a copied address or a screenshot then shows none) and keeps
// it in sessionStorage, per tab, to join again after a lost connection.

export type JoinRole = 'view' | 'control';

export interface Join {
  role: JoinRole;
  id: string;
  secret: string;
}

const JOIN_KEY = 'kobu-join';
const ID = /^[0-9a-f]{32}\.[A-Za-z0-9._:-]{1,63}$/;
const SECRET = /^[A-Za-z0-9_-]{1,128}$/;

function valid(role: unknown, id: unknown, secret: unknown): Join | undefined {
  if ((role === 'view' || role === 'control') && typeof id === 'string' && ID.test(id) && typeof secret === 'string' && SECRET.test(secret)) {
    return { role, id, secret };
  }
  return undefined;
}

// The join a fragment asks for; anything else is none.
export function parseJoin(hash: string): Join | undefined {
  const m = /^#join=([^~]*)~([^~]*)~([^~]*)$/.exec(hash);
  return m ? valid(m[1], m[2], m[3]) : undefined;
}

// The link that lets someone join: the page's address without its query
// (options and arguments are the owner's own) and the role in the fragment.
export function joinLink(location: { origin: string; pathname: string }, role: JoinRole, id: string, secret: string): string {
  return `${location.origin}${location.pathname}#join=${role}~${id}~${secret}`;
}

// The tab's join: a link just opened wins over one kept from earlier, and
// leaves the address bar at once.
export function takeJoin(): Join | undefined {
  const fresh = parseJoin(window.location.hash);
  if (window.location.hash.startsWith('#join=')) {
    history.replaceState(history.state, '', window.location.pathname + window.location.search);
  }
  try {
    if (fresh) {
      sessionStorage.setItem(JOIN_KEY, JSON.stringify(fresh));
      return fresh;
    }
    const kept = JSON.parse(sessionStorage.getItem(JOIN_KEY) ?? 'null');
    return kept ? valid(kept.role, kept.id, kept.secret) : undefined;
  } catch {
    // storage refused: the join holds for this load only
    return fresh;
  }
}

// The shared session ended for this tab: the next session is its own.
export function forgetJoin(): void {
  try {
    sessionStorage.removeItem(JOIN_KEY);
  } catch {
    // storage unavailable: nothing was kept either
  }
}
