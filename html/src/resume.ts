// What lets this tab come back to its session: the identity the server
// gave (its id, the current secret, the offset it counts from and how long
// it keeps a detached session), and at a reload the screen as drawn with
// the offset it was drawn up to. Both live in sessionStorage: per tab, kept
// across a reload, gone with the tab.

export interface Identity {
  id: string;
  secret: string;
  // the session offset of the first OUTPUT byte after the identity message
  offset: number;
  // the session offset from which output is live; what comes before it is
  // history sent again
  live: number;
  // seconds the server keeps the session once its connection is gone
  timeout: number;
}

export interface SavedScreen {
  offset: number;
  data: string;
}

const IDENTITY_KEY = 'kobu-session';
const SCREEN_KEY = 'kobu-screen';

// At most this many lines above the screen are kept at a reload.
export const SAVED_SCROLLBACK = 1000;

// The serializer writes the main screen, ends it with the pen the terminal
// draws with, then switches to the alternate screen and writes that as if
// the pen were the default one. A full-screen program that left a colour
// set (an editor's selection) would then fill the alternate screen and
// every plain cell on it with that colour: the pen goes back to the default
// before the switch, and the alternate screen's own end sets the real one.
const ALT_SCREEN = '\x1b[?1049h\x1b[H';

export function plainPenBeforeAltScreen(data: string): string {
  const at = data.indexOf(ALT_SCREEN);
  return at < 0 ? data : `${data.slice(0, at)}\x1b[0m${data.slice(at)}`;
}

const ID = /^[0-9a-f]{32}\.[A-Za-z0-9._:-]{1,63}$/;
const SECRET = /^[A-Za-z0-9_-]{1,128}$/;
const count = (n: unknown) => typeof n === 'number' && Number.isSafeInteger(n) && n >= 0;

// The identity in a SESSION_IDENTITY message or in storage; anything else
// is no identity. A member that joined another's session gets no secret
// (joined): it comes back with its link, never as the owner.
export function parseIdentity(text: string | null, joined = false): Identity | undefined {
  // nothing kept is the usual case, and throws nothing: under a debugger an
  // exception costs a stack trace with source positions
  if (text === null) return undefined;
  try {
    const { id, secret, offset, live, timeout } = JSON.parse(text);
    const secretOk = typeof secret === 'string' && (SECRET.test(secret) || (joined && secret === ''));
    if (typeof id === 'string' && ID.test(id) && secretOk && count(offset) && count(timeout)) {
      // a server that does not say sends no history again
      return { id, secret, offset, live: count(live) && live > offset ? live : offset, timeout };
    }
  } catch {
    // not JSON
  }
  return undefined;
}

// The instance that holds a session: everything after the id's first '.'.
export function instanceOf(id: string): string {
  return id.slice(id.indexOf('.') + 1);
}

function store(key: string, value: string): boolean {
  try {
    sessionStorage.setItem(key, value);
    return true;
  } catch {
    // full or refused: better nothing than a part
    remove(key);
    return false;
  }
}

function remove(key: string): void {
  try {
    sessionStorage.removeItem(key);
  } catch {
    // storage unavailable: nothing was kept either
  }
}

function read(key: string): string | null {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function loadIdentity(): Identity | undefined {
  return parseIdentity(read(IDENTITY_KEY));
}

export function saveIdentity(identity: Identity): void {
  store(IDENTITY_KEY, JSON.stringify(identity));
}

// After a refusal or a real end: the next session is a new one.
export function forgetIdentity(): void {
  remove(IDENTITY_KEY);
  remove(SCREEN_KEY);
}

// Keeps the screen for the next load of this tab; a screen that does not
// fit leaves nothing, and the reattach then starts from the history.
export function saveScreen(screen: SavedScreen): boolean {
  return store(SCREEN_KEY, JSON.stringify(screen));
}

// The saved screen, once: it belongs to the load that follows its save.
export function takeScreen(): SavedScreen | undefined {
  const text = read(SCREEN_KEY);
  if (text === null) return undefined;
  remove(SCREEN_KEY);
  try {
    const { offset, data } = JSON.parse(text);
    if (count(offset) && typeof data === 'string') return { offset, data };
  } catch {
    // not JSON
  }
  return undefined;
}
