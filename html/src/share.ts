// A shared session as the server describes it to each member (SHARE_STATE):
// who is in, who holds the keyboard, the terminal's size, and for the owner
// the links' secrets. Only the keyboard holder types and sizes the terminal;
// everyone else draws it at the holder's size.

export type MemberRole = 'owner' | 'controller' | 'viewer';

export interface Member {
  id: number;
  name: string;
  role: MemberRole;
}

export interface ShareState {
  you: number;
  role: MemberRole;
  // the member id of the holder; 0 while nobody holds it (the owner left)
  keyboard: number;
  members: Member[];
  // members asking for the keyboard, in the holder's copy only
  requests: number[];
  columns: number;
  rows: number;
  // the owner's copy only: the links, and how many of those in came by them
  links?: { view: string; control: string };
  byLinks?: number;
}

// take: the owner takes the keyboard at once; remove: the owner removes a
// member; revoke with remove: and those who came by the links it replaces
export type ShareCommand =
  | { action: 'request' | 'release' | 'take' }
  | { action: 'revoke'; remove?: boolean }
  | { action: 'give' | 'keep' | 'pass' | 'remove'; to: number };

const ROLES = ['owner', 'controller', 'viewer'];
const SECRET = /^[A-Za-z0-9_-]{1,128}$/;
const id = (n: unknown): n is number => typeof n === 'number' && Number.isSafeInteger(n) && n >= 0;
const size = (n: unknown): n is number => typeof n === 'number' && Number.isInteger(n) && n >= 1 && n <= 65535;
const role = (r: unknown): r is MemberRole => typeof r === 'string' && ROLES.includes(r);

// The state in a SHARE_STATE message; anything malformed is no state (the
// page then keeps the last one it understood).
export function parseShareState(text: string): ShareState | undefined {
  let s;
  try {
    s = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!(s instanceof Object) || !id(s.you) || !role(s.role) || !id(s.keyboard) || !size(s.columns) || !size(s.rows)) return undefined;
  if (!Array.isArray(s.members) || !Array.isArray(s.requests ?? [])) return undefined;
  const members: Member[] = [];
  for (const m of s.members) {
    if (!(m instanceof Object) || !id(m.id) || typeof m.name !== 'string' || !role(m.role)) return undefined;
    members.push({ id: m.id, name: m.name, role: m.role });
  }
  const requests = ((s.requests ?? []) as unknown[]).filter(id);
  const state: ShareState = { you: s.you, role: s.role, keyboard: s.keyboard, members, requests, columns: s.columns, rows: s.rows };
  const links = s.links;
  if (links instanceof Object && typeof links.view === 'string' && SECRET.test(links.view) && typeof links.control === 'string' && SECRET.test(links.control)) {
    state.links = { view: links.view, control: links.control };
    if (id(s.by_links)) state.byLinks = s.by_links;
  }
  return state;
}

export function holdsKeyboard(state: ShareState | undefined): boolean {
  return !state || state.keyboard === state.you;
}

export function memberName(state: ShareState, member: number): string {
  return state.members.find((m) => m.id === member)?.name ?? `member ${member}`;
}

// What a member without the keyboard is told, once, when it types.
export function readOnlyNotice(state: ShareState): string {
  if (state.role === 'viewer') return 'You are watching: typing does not reach the command';
  if (state.keyboard === 0) return 'Nobody has the keyboard: ask for it to type';
  const holder = memberName(state, state.keyboard);
  if (state.role === 'owner') return `${holder} has the keyboard: Take the keyboard to type`;
  return `${holder} has the keyboard: ask for it to type`;
}
