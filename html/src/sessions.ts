// An identity's own sessions as the page sees them: the server's list, the
// addresses of the list and of an end, the address of one session
// ("<page>#session=<id>", whose fragment never reaches a request) and the
// words the panel and the leave prompt use.
import type { PageLocation } from './address';

export interface SessionEntry {
  id: string;
  title: string;
  started: number;        // seconds since the epoch
  last_activity: number;
  columns: number;
  rows: number;
  state: 'attached' | 'detached';
  seconds_left?: number;  // detached: until it ends
  viewers: number;
  instance: string;
}

export interface SessionList {
  sessions: SessionEntry[];
  // a new tab offers the detached sessions before it starts one
  askResume: boolean;
}

// The server's answer, or undefined when it is not one.
export function parseSessionList(value: unknown): SessionList | undefined {
  if (!(value instanceof Object)) return undefined;
  const { sessions, ask_resume } = value as { sessions?: unknown; ask_resume?: unknown };
  if (!Array.isArray(sessions)) return undefined;
  const entries = sessions.filter(
    (s): s is SessionEntry => s instanceof Object && typeof s.id === 'string' && typeof s.title === 'string' && (s.state === 'attached' || s.state === 'detached'),
  );
  return { sessions: entries, askResume: ask_resume !== false };
}

function base(location: PageLocation): string {
  return `${location.protocol}//${location.host}${location.pathname.replace(/\/+$/, '')}`;
}

export function sessionsAddress(location: PageLocation): string {
  return `${base(location)}/sessions`;
}

export function endAddress(location: PageLocation): string {
  return `${base(location)}/sessions/end`;
}

const FRAGMENT = '#session=';

// The session a "#session=<id>" address names.
export function sessionOfFragment(hash: string): string | undefined {
  if (!hash.startsWith(FRAGMENT)) return undefined;
  try {
    const id = decodeURIComponent(hash.slice(FRAGMENT.length));
    return id || undefined;
  } catch {
    return undefined;
  }
}

// The page's address that opens one session (its query kept).
export function sessionLink(location: PageLocation, id: string): string {
  return `${location.protocol}//${location.host}${location.pathname}${location.search}${FRAGMENT}${encodeURIComponent(id)}`;
}

// A link's or -t's askResume=false turns the question of a new tab off.
export function askResumeOff(value: unknown): boolean {
  return value === false || value === 'false' || value === 0 || value === '0';
}

function minutes(seconds: number): string {
  const m = Math.max(1, Math.round(seconds / 60));
  return m === 1 ? '1 minute' : `${m} minutes`;
}

function clock(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString([], { dateStyle: 'short', timeStyle: 'short' });
}

// What the panel says of one session; here: it is this tab's.
export function describeSession(entry: SessionEntry, here: boolean): string {
  const state = here
    ? 'in this tab'
    : entry.state === 'attached'
      ? 'open in another tab or device'
      : `detached, ends in ${minutes(entry.seconds_left ?? 0)}`;
  const viewers = entry.viewers === 1 ? '1 viewer' : `${entry.viewers} viewers`;
  return `${entry.title || 'session'} \u00b7 ${entry.columns}\u00d7${entry.rows} \u00b7 ${state} \u00b7 started ${clock(entry.started)} \u00b7 last active ${clock(entry.last_activity)} \u00b7 ${viewers} \u00b7 ${entry.instance}`;
}

// What the leave prompt says: where the server keeps a session, that it
// goes on; else that the command ends with the tab.
export function leaveWords(keptFor: number): string {
  if (keptFor > 0) return `Close terminal? The session keeps running for ${minutes(keptFor)}; you can resume it from the Sessions panel.`;
  return 'Close terminal? this will also terminate the command.';
}
