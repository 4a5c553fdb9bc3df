// What lets this tab come back to its session: the identity the server
// gave, or the link with which this tab joined someone else's session, and
// three session offsets (of the next OUTPUT byte to arrive, of the next
// one the emulator has yet to draw, which a saved screen goes with, and of
// the first that is live rather than history sent again). One
// for the page's life; each connection asks it where to go and what to
// send, and tells it how it ended.
import type { IDisposable, Terminal } from '@xterm/xterm';
import type { SerializeAddon } from '@xterm/addon-serialize';
import { resumeAddress } from './address';
import { listen } from './bind';
import { loadChunk } from './chunks';
import { endingOfClose, joinMayRetry, type Ending } from './endings';
import { forgetJoin, joinLink, takeJoin, type Join, type JoinRole } from './join';
import { sessionOfFragment } from './sessions';
import {
  forgetIdentity,
  instanceOf,
  loadIdentity,
  parseIdentity,
  plainPenBeforeAltScreen,
  SAVED_SCROLLBACK,
  saveIdentity,
  saveScreen,
  takeScreen,
  type Identity,
} from './resume';

export class SessionResume implements IDisposable {
  private identity: Identity | undefined = loadIdentity();
  // someone else's session that this tab joined with a link, which it
  // joins again after a lost connection
  private join: Join | undefined = takeJoin();
  // one of the identity's sessions that the next connection takes by its
  // id alone (the Sessions panel's Open, or a "#session=<id>" address)
  private opening: string | undefined;
  received = 0;
  drawn = 0;
  // output before this offset is the session's history sent again
  live = 0;
  // the current connection asks for the held identity's session, and says
  // so once back when it follows a lost one
  private resuming = false;
  private announce = false;
  private terminal: Terminal | undefined;
  private serializer: SerializeAddon | undefined;
  private serializerAsked = false;
  private disposables: IDisposable[] = [];

  constructor() {
    // a link opened in this tab makes it a member of that session
    if (this.join) {
      this.identity = undefined;
      forgetIdentity();
    }
    // An address of one session opens it, unless this tab holds it already
    // (a reload); the fragment goes, so that a reload resumes as usual.
    const named = sessionOfFragment(window.location.hash);
    if (named) {
      history.replaceState(null, '', window.location.pathname + window.location.search);
      if (!this.join && this.identity?.id !== named) this.open(named);
    }
  }

  // The next connection takes the identity's session id; what this tab
  // held is let go (it stays detached on the server).
  open(id: string): void {
    this.forget();
    this.opening = id;
  }

  // This tab's session, or the one it is about to take.
  get current(): string | undefined {
    return this.join ? undefined : (this.opening ?? this.identity?.id);
  }

  // The tab holds a session to come back to, or one to open, or a link.
  get holds(): boolean {
    return !!(this.identity || this.join || this.opening);
  }

  dispose(): void {
    for (const d of this.disposables) d.dispose();
    this.disposables.length = 0;
  }

  // Seconds the server keeps the held session once its connection is gone.
  get keptFor(): number {
    return this.identity?.timeout ?? 0;
  }

  // This tab is a member of someone else's session.
  get joined(): boolean {
    return !!this.join;
  }

  // The address of the next connection: a reattach or a join names the
  // instance that holds the session.
  address(wsUrl: string): string {
    const { identity, join, opening } = this;
    this.resuming = (!!identity || !!opening) && !join;
    const held = join?.id ?? opening ?? identity?.id;
    return held ? resumeAddress(wsUrl, instanceOf(held)) : wsUrl;
  }

  // What JSON_INIT carries to come back: the held session with the offset
  // the screen has up to, or the link's role and secret (which go only
  // here, never in an address).
  request(init: Record<string, unknown>): void {
    const { identity, join } = this;
    if (this.opening) init.open = { id: this.opening };
    else if (this.resuming && identity) init.resume = { id: identity.id, secret: identity.secret, offset: this.received };
    if (join) init.join = { id: join.id, role: join.role, secret: join.secret };
  }

  // A connection is up; again: an earlier one was. True when it starts a
  // new session after an earlier one, whose screen then goes: a reattach
  // keeps the screen, and the server sends only what it lacks, or a reset
  // and its history when it no longer holds that.
  started(again: boolean): boolean {
    this.announce = this.resuming && again;
    this.live = 0;
    // another session comes into this tab: its screen starts afresh
    if (this.opening) {
      this.received = this.drawn = 0;
      return again;
    }
    if (!again || this.resuming) return false;
    this.received = this.drawn = 0;
    return true;
  }

  // Why the connection ended. Only a lost connection may come back;
  // anything else ended the session for this tab, and the next one is new.
  // A join refused for a while (full, throttled) is tried again with the
  // same link. left: this tab is no longer a member of a shared session.
  closed(code: number, reason: string): { ending: Ending; left: boolean } {
    const ending = endingOfClose(code, reason, this.identity?.timeout, !!this.join);
    // an open that did not get through is not tried again
    if (this.opening && ending.kind !== 'lost') this.opening = undefined;
    // a lost connection, or a reattach held back for a while ("too many
    // attempts"), comes back as the same session: the identity stays
    if (ending.kind === 'lost' || ending.kind === 'throttled') return { ending, left: false };
    this.forget();
    if (ending.kind === 'not-joined' && joinMayRetry(reason)) return { ending, left: false };
    this.join = undefined;
    forgetJoin();
    return { ending, left: true };
  }

  private forget(): void {
    this.identity = undefined;
    this.resuming = false;
    forgetIdentity();
  }

  // A SESSION_IDENTITY message: kept for a reattach, and the count of
  // output offsets starts from it. True when it is a reattach that a lost
  // connection called for, which the page then says worked.
  takeIdentity(text: string): boolean {
    const identity = parseIdentity(text, !!this.join);
    if (!identity) return false;
    this.opening = undefined;
    this.received = identity.offset;
    this.live = identity.live;
    // a member that joined comes back by joining again: only the offset
    // counts, and the screen is not kept at a reload
    if (this.join) return false;
    this.identity = identity;
    saveIdentity(identity);
    const announce = this.announce;
    this.announce = false;
    this.askSerializer();
    return announce;
  }

  // The offset after one more OUTPUT payload of length bytes.
  count(length: number): number {
    return (this.received += length);
  }

  // The link that lets someone join this session in a role, once its id
  // is known and the server gave the role's secret.
  link(role: JoinRole, links: Record<JoinRole, string> | undefined): string | undefined {
    const { identity } = this;
    if (!identity || !links) return undefined;
    return joinLink(window.location, role, identity.id, links[role]);
  }

  // A reload of a tab with an identity: the screen it left is drawn first,
  // and the reattach asks only for what came after it. Without a saved
  // screen the reattach starts from 0, and the server sends what it holds.
  // At the page's end the screen is saved again for the next load.
  restore(terminal: Terminal): void {
    this.terminal = terminal;
    this.disposables.push(listen(window, 'pagehide', () => this.saveScreen()));
    const screen = takeScreen();
    if (!this.identity) return;
    if (screen) {
      terminal.write(screen.data);
      this.received = this.drawn = screen.offset;
    }
  }

  // The screen and its scrollback go to sessionStorage with the offset they
  // were drawn up to, so a reload starts from them.
  private saveScreen(): void {
    const { identity, serializer } = this;
    if (!identity || !serializer) return;
    try {
      const data = plainPenBeforeAltScreen(serializer.serialize({ scrollback: SAVED_SCROLLBACK }));
      saveScreen({ offset: this.drawn, data });
    } catch (e) {
      console.error('[kobu] could not save the screen: ', e);
    }
  }

  // The serializer is wanted only at the page's end, so it comes after the
  // first output has been drawn.
  private askSerializer(): void {
    const { terminal } = this;
    if (this.serializerAsked || !terminal) return;
    this.serializerAsked = true;
    const drawn = terminal.onRender(() => {
      drawn.dispose();
      loadChunk<{ SerializeAddon: typeof SerializeAddon }>('serialize').then(
        ({ SerializeAddon }) => {
          if (this.serializer) return;
          terminal.loadAddon((this.serializer = new SerializeAddon()));
          this.disposables.push(this.serializer);
          console.log('[kobu] screen serializer loaded');
        },
        () => {
          this.serializerAsked = false;
        },
      );
    });
  }
}
