// The page's client: one emulator with its page-lifetime add-ons, its
// listeners and the keys the page handles itself, and one Connection at a
// time. What lets a tab come back to its session, the shared session's
// view, the options, file transfers, the terminal's size and the output's
// way to the emulator are objects of their own; this wires them to the
// emulator and to the current connection.
import { Terminal, type IDisposable, type ITerminalAddon, type ITerminalOptions } from '@xterm/xterm';
import type { ImageAddon } from '@xterm/addon-image';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { bindAll, listen } from './bind';
import { loadChunk } from './chunks';
import { ClipboardAddon } from './clipboard';
import { Connection } from './connection';
import { Downloads } from './downloads';
import { endingOfRefusal } from './endings';
import { OutputFlow, type FlowControl } from './flow';
import { isTouchScreen, KeyStrip } from './keystrip';
import { APPLY, type ClientOptions, type OptionHost } from './options';
import { Output } from './output';
import { OverlayAddon } from './overlay';
import { Preferences } from './preferences';
import { OUTPUT, SESSION_IDENTITY, SET_PREFERENCES, SET_WINDOW_TITLE, SHARE_STATE } from './protocol';
import type { Options } from './query';
import { Reconnect } from './reconnect';
import { Replies } from './replies';
import { drop, RendererAddon } from './renderer';
import { Search } from './search';
import { SessionResume } from './session-resume';
import { askResumeOff, leaveWords, type SessionEntry } from './sessions';
import { fetchSessions, SessionsPanel } from './sessions-panel';
import type { Settings } from './settings';
import { parseShareState, holdsKeyboard, type ShareState } from './share';
import { Sharing } from './sharing';
import { Sizing } from './sizing';
import type { sixelReady } from './sixel';
import { StatusBar } from './status';
import { themeName } from './themes';
import { Transfers } from './transfers';

export interface XtermOptions {
  wsUrl: string;
  tokenUrl: string;
  clientOptions: ClientOptions;
  termOptions: ITerminalOptions;
  flowControl: FlowControl;
}

declare global {
  interface Window {
    term: Terminal & { fit: () => void };
  }
}

export class Xterm implements OptionHost {
  // the emulator, and the add-ons and listeners that live as long as the page
  private terminal!: Terminal;
  private pageAddons: IDisposable[] = [];
  private overlayAddon = new OverlayAddon();
  private imageAddon: ITerminalAddon | undefined;
  renderer!: RendererAddon;
  private sizing!: Sizing;
  private container!: HTMLElement;
  private status!: StatusBar;
  private keyStrip: KeyStrip | undefined;
  // the user wants the key strip; only a page that types shows it
  private keyStripWanted = false;
  private toolbar!: HTMLElement;
  private search: Search | undefined;
  private sessions: SessionsPanel | undefined;
  // the server lists this user's sessions (the token said so)
  private listable = false;
  // the first connection may ask first, and one that does waits here
  private askFirst = false;
  private waiting: Connection | undefined;
  private downloads: Downloads | undefined;
  private textDecoder = new TextDecoder();

  // what the page's own options switch (options.ts)
  resizeOverlay = true;
  leaveAlert = true;
  ctrlVPaste = false;
  titleFixed: string | undefined;
  private writable = true;
  // the title the server gave, after the one the command sets
  private title: string | undefined;
  private toldCtrlV = false;
  private toldReadOnly = false;
  // input typed while a paste is being read, sent after it
  private heldInput: (string | Uint8Array)[] | null = null;

  // the current connection, and what the next one needs
  private connection: Connection | undefined;
  private token: string | undefined;
  private refusal: string | undefined;  // why the server would refuse a session now
  // a connection was open before
  private opened = false;
  private sizesSent = 0;
  readonly reconnect = new Reconnect(() => this.connect(), () => this.resume.keptFor, (text) => this.offerSessions(text));
  // the page's controls are in place
  private placed!: () => void;
  private mounted = new Promise<void>((resolve) => (this.placed = resolve));

  // the parts that live as long as the page, each with its own concern
  private resume = new SessionResume();
  private sharing: Sharing;
  private preferences: Preferences;
  private transfers: Transfers;
  private flow: OutputFlow;
  private output: Output;
  private replies: Replies | undefined;

  // openUploadDialog: the server asks for files to upload
  constructor(
    private options: XtermOptions,
    openUploadDialog: () => void,
  ) {
    bindAll(this);
    this.flow = new OutputFlow(
      options.flowControl,
      (data, done) => this.terminal.write(data, done),
      { pause: () => this.connection?.pause(), resume: () => this.connection?.resume() },
    );
    this.sharing = new Sharing({
      joined: () => this.resume.joined,
      box: () => this.toolbar,
      send: (command) => this.connection?.sendShare(command),
      link: (role) => this.resume.link(role, this.sharing.state?.links),
      notify: (text) => this.overlayAddon.showOverlay(text, 1500),
      resized: () => this.sizing.quietFit(),
      focus: () => this.terminal.focus(),
    });
    this.preferences = new Preferences(options.clientOptions, options.termOptions.theme);
    this.transfers = new Transfers({ openUploadDialog, send: this.sendData, write: this.writeData });
    this.output = new Output(this.flow, this.transfers, this.resume, { mark: (history, write) => this.replies?.mark(history, write) });
  }

  dispose(): void {
    this.connection?.dispose();
    this.reconnect.dispose();
    this.resume.dispose();
    this.sharing.dispose();
    for (const d of this.pageAddons) d.dispose();
    this.pageAddons.length = 0;
  }

  private keep<T extends IDisposable>(d: T): T {
    this.pageAddons.push(d);
    return d;
  }

  sendFile(files: FileList): void {
    this.transfers.sendFile(files);
  }

  cancelUpload(): void {
    this.transfers.cancelUpload();
  }

  // Fetches the token; the status is what the server answered (0 when it
  // could not be reached). A failure keeps the previous token.
  // A POST carries the page's Origin, which the server's answer then
  // checks too; its "refusal" says why a session would be refused now.
  async refreshToken(method: 'GET' | 'POST' = 'GET'): Promise<number> {
    this.refusal = undefined;
    try {
      const resp = await fetch(this.options.tokenUrl, { cache: 'no-store', method });
      if (resp.ok) {
        ({ token: this.token, refusal: this.refusal } = await resp.json());
        this.listable = resp.headers.get('X-Kobu-Sessions') === 'listed';
        this.sessions?.available(this.listable);
      }
      return resp.status;
    } catch (e) {
      console.error(`[kobu] fetch ${this.options.tokenUrl}: `, e);
      return 0;
    }
  }

  // Asks before the tab closes while the command still runs.
  onWindowUnload(event: BeforeUnloadEvent): string | undefined {
    // a prevented default alone makes the browser ask, so only while open;
    // a member that joined ends nothing when it goes
    if (this.leaveAlert && this.connection?.isOpen && !this.resume.joined) {
      event.preventDefault();
      const message = leaveWords(this.resume.keptFor);
      event.returnValue = message;
      return message;
    }
    return undefined;
  }

  open(parent: HTMLElement): void {
    // the stored looks and renderer are in before the first fit, so the
    // first size is already theirs
    const { rendererType, keyStrip, ...looks } = this.preferences.stored();
    // the renderer asked for before the server's options are in
    const guess = new URLSearchParams(window.location.search).get('rendererType') ?? (rendererType as string | undefined) ?? null;
    const terminal = (this.terminal = new Terminal({ ...this.options.termOptions, ...looks }));
    const sizing = (this.sizing = new Sizing(terminal, {
      holding: () => this.sharing.holding,
      state: () => this.sharing.state,
      onGrid: () => this.renderer.onGrid,
    }));
    this.renderer = new RendererAddon(guess, { placed: sizing.quietFit, lost: sizing.fit });
    this.container = parent;
    window.term = terminal as Window['term'];
    window.term.fit = sizing.fit;

    terminal.loadAddon(this.keep(this.overlayAddon));
    terminal.loadAddon(this.keep(new ClipboardAddon()));
    terminal.loadAddon(this.keep(new WebLinksAddon()));
    terminal.loadAddon(this.keep(this.renderer));

    // the page's controls (read-only badge, Share, the gear) in a strip of
    // their own above the terminal, so they never cover its text; the
    // emulator has a box of its own, so the key strip can sit below it
    const toolbar = (this.toolbar = document.createElement('div'));
    toolbar.className = 'kobu-toolbar';
    toolbar.setAttribute('role', 'toolbar');
    toolbar.setAttribute('aria-label', 'Terminal controls');
    const box = document.createElement('div');
    box.className = 'kobu-term';
    parent.append(toolbar, box);
    terminal.open(box);
    // the emulator's scroller is no stop of its own for Tab: its keys are the terminal's
    terminal.element?.querySelector('.xterm-viewport')?.setAttribute('tabindex', '-1');
    this.status = this.reconnect.status = new StatusBar(parent, toolbar, sizing.quietFit);
    this.search = this.keep(new Search(terminal, toolbar, isTouchScreen()));
    this.sessions = new SessionsPanel(toolbar, {
      here: () => (this.connection && !this.waiting ? this.resume.current : undefined),
      open: this.openSession,
      endHere: this.endHere,
      newSession: this.startWaiting,
      closed: () => terminal.focus(),
    });
    this.sessions.available(this.listable);
    this.keep(this.sessions);
    this.preferences.openPanel(toolbar, {
      current: this.currentSettings,
      apply: this.settingChanged,
      closed: () => terminal.focus(),
    });
    this.downloads = this.keep(new Downloads(terminal, toolbar));
    this.themePage();
    sizing.fit();
    this.initListeners();
    this.resume.restore(terminal);
    if ((keyStrip ?? this.options.clientOptions.keyStrip ?? isTouchScreen()) === true) this.showKeyStrip(true);
    // Cell sizes change once the renderer and the fonts are in: fit again.
    document.fonts?.ready.then(sizing.fit);
    this.placed();
  }

  // The first connection. A tab without a session of its own whose user
  // has detached sessions offers them first (Resume, or New session)
  // rather than start a shell unasked; a link's or -t's askResume=false
  // (a kiosk) starts one at once. The connection opens meanwhile, and
  // waits for the choice before its JSON_INIT.
  start(): void {
    const link = new URLSearchParams(window.location.search).get('askResume');
    this.askFirst = !this.resume.holds && !askResumeOff(link);
    this.connect();
  }

  // Whether the connection waits for the user's choice (the list is being
  // asked for, or shown): true when it does.
  private asking(connection: Connection): boolean {
    if (!this.askFirst) return false;
    this.askFirst = false;
    if (!this.listable) return false;
    this.waiting = connection;
    Promise.all([fetchSessions(), this.mounted]).then(([list]) => {
      if (this.waiting !== connection) return;
      const detached = typeof list === 'string' ? [] : list.sessions.filter((s) => s.state === 'detached');
      if (typeof list === 'string' || !list.askResume || !detached.length) {
        this.startWaiting();
        return;
      }
      this.sessions?.show('Sessions of yours are running without a tab: resume one, or start a new one.', true, list);
    });
    return true;
  }

  // New session: the waiting connection starts one, or a new connection.
  private startWaiting(): void {
    const { waiting } = this;
    this.waiting = undefined;
    if (waiting && waiting === this.connection && waiting.isOpen) this.onSocketOpen(waiting);
    else this.reconnect.now();
  }

  // The Sessions panel's Open: this tab lets its session go (it stays,
  // detached, where the server keeps it) and takes the other.
  private openSession(entry: SessionEntry): void {
    this.resume.open(entry.id);
    this.leave();
    this.reconnect.now();
  }

  // End session: this tab's session ends on purpose, through its own
  // connection; the tab then offers a new one.
  private endHere(): void {
    if (!this.connection) return;
    this.leave('end');
    this.resume.closed(1000, 'end');
    this.status.show('You ended the session.', 'New session', this.reconnect.now);
  }

  // Closes the current connection without its usual ending.
  private leave(reason?: 'end'): void {
    const { connection } = this;
    this.connection = this.waiting = undefined;
    connection?.close(reason);
    this.transfers.closed();
    this.takeShare(undefined);
    this.status.readOnly(false);
  }

  // After a takeover, a revoked link or a refused resume the page offers
  // the user's sessions, never a new shell on its own.
  private offerSessions(text: string): void {
    this.sessions?.show(text, true);
  }

  // The emulator and the window, wired once for the page's life; input goes
  // to whichever connection is current.
  private initListeners(): void {
    const { terminal, overlayAddon, keep } = this;
    keep(
      terminal.onTitleChange((title) => {
        if (title && !this.titleFixed) document.title = `${title} | ${this.title}`;
      }),
    );
    const replies = (this.replies = keep(new Replies(terminal)));
    keep(terminal.onData((data) => replies.pass() && this.sendData(this.keyStrip ? this.keyStrip.apply(data) : data)));
    keep(terminal.onBinary((data) => this.sendData(Uint8Array.from(data, (c) => c.charCodeAt(0)))));
    keep(
      terminal.onResize(({ cols, rows }) => {
        // only the keyboard holder's window sizes a shared terminal
        if (this.sharing.holding) {
          this.connection?.sendResize(cols, rows);
          this.sizesSent++;
        }
        if (this.resizeOverlay && !this.sizing.quiet) overlayAddon.showOverlay(`${cols}x${rows}`, 300);
      }),
    );
    keep(terminal.onSelectionChange(this.copySelection));
    terminal.attachCustomKeyEventHandler(this.onKey);
    // the terminal's box changes size with the window and the key strip
    const observer = new ResizeObserver(() => this.sizing.fit());
    observer.observe(terminal.element!.parentElement!);
    keep({ dispose: () => observer.disconnect() });
    keep(listen(window, 'beforeunload', this.onWindowUnload));
  }

  private copySelection(): void {
    const text = this.terminal.getSelection();
    if (!text) return;
    try {
      document.execCommand('copy');
    } catch {
      return;
    }
    this.overlayAddon.showOverlay('Copied', 600);
  }

  // Reading the clipboard is asynchronous, so keys typed right after the
  // paste key (Enter, say) are held until the pasted text has gone out:
  // otherwise they would reach the command before it. The hold ends when
  // the read settles, or after a few seconds if it never does.
  private paste(): void {
    if (!navigator.clipboard) return;
    const held: (string | Uint8Array)[] = [];
    this.heldInput = held;
    let released = false;
    const release = (): void => {
      if (released) return;
      released = true;
      if (this.heldInput === held) this.heldInput = null;
      for (const data of held) this.sendData(data);
    };
    const timer = setTimeout(release, 3000);
    navigator.clipboard
      .readText()
      .then(
        (text) => {
          if (!text) return;
          // the pasted text goes out at once (onData runs inside paste)
          if (!released && this.heldInput === held) this.heldInput = null;
          this.terminal.paste(text);
        },
        () => this.overlayAddon.showOverlay('Paste with the browser menu', 1500),
      )
      .finally(() => {
        clearTimeout(timer);
        release();
      });
  }

  // Keys the page handles itself; false keeps them from the emulator.
  private onKey(event: KeyboardEvent): boolean {
    if (event.type !== 'keydown') return true;
    const key = event.key.toLowerCase();
    if (event.ctrlKey && event.shiftKey && key === 's') {
      event.preventDefault();
      this.preferences.togglePanel();
      return false;
    }
    if (event.ctrlKey && event.shiftKey && key === 'e') {
      event.preventDefault();
      this.sessions?.toggle();
      return false;
    }
    if (event.ctrlKey && event.shiftKey && key === 'x') {
      event.preventDefault();
      if (this.connection && !this.resume.joined && window.confirm('End this session? Its command is ended.')) this.endHere();
      return false;
    }
    if (event.ctrlKey && event.shiftKey && key === 'f') {
      event.preventDefault();
      this.search?.toggle();
      return false;
    }
    // a screen reader's user leaves the terminal for the page's controls
    // with Shift+Tab, which the browser then moves the focus with
    if (this.terminal.options.screenReaderMode && event.key === 'Tab' && event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey) {
      return false;
    }
    if (this.reconnect.waitingForUser && event.key === 'Enter') {
      this.reconnect.enter();
      return false;
    }
    if (event.ctrlKey && !event.altKey && !event.metaKey && key === 'v') {
      if (event.shiftKey || this.ctrlVPaste) {
        event.preventDefault();
        this.paste();
        return false;
      }
      if (!this.toldCtrlV) {
        this.toldCtrlV = true;
        this.overlayAddon.showOverlay('Ctrl+V goes to the command; paste with Ctrl+Shift+V', 2000);
      }
    }
    const typed = this.connection?.isOpen && !['Control', 'Shift', 'Alt', 'Meta'].includes(event.key);
    if (typed && !this.sharing.holding) {
      const notice = this.sharing.notice();
      if (notice) this.overlayAddon.showOverlay(notice, 2500);
      return true;
    }
    if (typed && !this.writable) {
      if (!(event.ctrlKey && key === 'c')) {
        // the first key says why, the rest only that it went nowhere
        if (this.toldReadOnly) this.overlayAddon.showOverlay('read-only', 800);
        else this.overlayAddon.showOverlay('this server shares the terminal read-only', 2500);
        this.toldReadOnly = true;
      }
    }
    return true;
  }

  // Writes output to the emulator, counting it for flow control.
  writeData(data: string | Uint8Array): void {
    this.flow.push(data);
  }

  // Sends typed text (UTF-8) or raw bytes as one INPUT message.
  sendData(data: string | Uint8Array): void {
    // a shared session takes only the keyboard holder's typing
    if (!this.sharing.holding) return;
    if (this.heldInput) {
      this.heldInput.push(data);
      return;
    }
    this.connection?.sendInput(data);
  }

  // Opens the next connection: a reattach while an identity is held, a new
  // session otherwise. The token request and the WebSocket handshake run
  // at the same time; JSON_INIT goes once both are done.
  connect(token: Promise<number> = this.refreshToken()): void {
    const connection = (this.connection = new Connection(this.resume.address(this.options.wsUrl), {
      onOpen: () => token.then(() => this.onSocketOpen(connection)),
      onMessage: this.onSocketData,
      onClose: this.onSocketClose,
    }));
  }

  private onSocketOpen(connection: Connection): void {
    if (connection !== this.connection || !connection.isOpen) return;
    if (this.asking(connection)) return;
    console.log('[kobu] websocket connection opened');
    const { terminal, resume } = this;
    // the strip goes first, so the size sent is the terminal's whole room;
    // a new connection sizes by its own window until told otherwise
    this.status.hide();
    this.takeShare(undefined);
    // "page" asks for close statuses and reasons that a browser can read;
    // "resumable" for an identity, with which a later connection can come
    // back to this session
    const init: Record<string, unknown> = { AuthToken: this.token, columns: terminal.cols, rows: terminal.rows, page: true, resumable: true };
    resume.request(init);
    connection.sendInit(init);
    if (resume.started(this.opened)) {
      terminal.reset();
      this.overlayAddon.showOverlay('Reconnected', 300);
    }
    this.opened = true;
    this.reconnect.opened();
    terminal.focus();
  }

  private onSocketClose(event: CloseEvent, opened: boolean): void {
    console.log(`[kobu] websocket connection closed with code: ${event.code}`);
    this.connection = this.waiting = undefined;
    this.transfers.closed();
    this.takeShare(undefined);
    this.status.readOnly(false);
    // what the panel said of this tab's session no longer holds
    this.sessions?.close();
    if (opened) {
      const { ending, left } = this.resume.closed(event.code, event.reason);
      if (left) this.sizing.quietFit();
      this.reconnect.ended(ending);
    } else {
      this.refreshToken('POST').then((probe) => this.reconnect.ended(endingOfRefusal(probe, this.refusal)));
    }
  }

  private onSocketData(type: string, data: ArrayBuffer): void {
    switch (type) {
      case OUTPUT: {
        this.output.take(data);
        break;
      }
      case SESSION_IDENTITY:
        if (this.resume.takeIdentity(this.textDecoder.decode(data))) this.overlayAddon.showOverlay('Reconnected', 1500);
        break;
      case SHARE_STATE: {
        const state = parseShareState(this.textDecoder.decode(data));
        if (state) this.takeShare(state);
        else console.warn('[kobu] malformed share state ignored');
        break;
      }
      case SET_WINDOW_TITLE:
        this.title = this.textDecoder.decode(data);
        if (!this.titleFixed) document.title = this.title;
        break;
      case SET_PREFERENCES: {
        const server = JSON.parse(this.textDecoder.decode(data));
        this.applyPreferences(this.preferences.merge(server, window.location.search, this.terminal.options as Options));
        break;
      }
      default:
        console.warn(`[kobu] unknown command: ${type}`);
        break;
    }
  }

  // Applies the merged client options in their order; keys the page does
  // not know are emulator options.
  applyPreferences(prefs: Options): void {
    const { terminal, connection } = this;
    // the transfer state belongs to this connection's session; its chunk
    // comes first, and the output waits for it
    const transfers = connection && this.transfers.start(prefs, connection, terminal);
    if (transfers) this.output.hold(transfers);
    for (const [key, value] of Object.entries(prefs)) {
      const apply = APPLY[key];
      if (apply) {
        apply(this, value);
        continue;
      }
      console.log(`[kobu] option: ${key}=${JSON.stringify(value)}`);
      const termOptions = terminal.options as Options;
      const current = termOptions[key];
      termOptions[key] = current instanceof Object ? Object.assign({}, current, value) : value;
    }
    if (typeof prefs.fontSize === 'number') this.sizing.userFont = prefs.fontSize;
    this.themePage();
    this.sizing.quietFit();
  }

  // The shared session's state for this connection, or none: who types,
  // at which size the terminal is drawn, and what the strip shows. A page
  // that gets the keyboard sizes the terminal by its own window again.
  private takeShare(state: ShareState | undefined): void {
    if (!this.sharing.take(state)) return;
    this.showReadOnly();
    this.placeKeyStrip();
    const sent = this.sizesSent;
    this.sizing.quietFit();
    // a page that gets the keyboard at the size it already has says so
    const { terminal, connection } = this;
    if (state && holdsKeyboard(state) && this.sizesSent === sent && (terminal.cols !== state.columns || terminal.rows !== state.rows)) {
      connection?.sendResize(terminal.cols, terminal.rows);
    }
    this.sharing.show();
  }

  // What the settings panel shows: the values in effect.
  private currentSettings(): Settings {
    const { options } = this.terminal;
    return {
      fontSize: this.sizing.userFont,
      fontFamily: options.fontFamily!,
      theme: themeName(options.theme),
      rendererType: this.renderer.current,
      cursorStyle: options.cursorStyle!,
      keyStrip: this.keyStripWanted,
      screenReaderMode: !!options.screenReaderMode,
    };
  }

  // A choice in the panel, applied at once; a read-only session keeps its
  // dim cursor whatever the theme.
  private settingChanged(prefs: Options): void {
    this.applyPreferences(prefs);
    if (!this.writable) this.setWritable(false);
  }

  // The page's own UI takes the terminal theme's colours.
  private themePage(): void {
    const theme = this.terminal.options.theme ?? {};
    const root = document.documentElement.style;
    for (const [name, colour] of [['bg', theme.background], ['fg', theme.foreground], ['accent', theme.blue]]) {
      if (colour) root.setProperty(`--kobu-${name}`, colour);
    }
  }

  // Read-only sessions say so: a badge, a dim steady cursor, and a hint
  // when a key is pressed.
  setWritable(writable: boolean): void {
    const { terminal } = this;
    this.writable = writable;
    this.showReadOnly();
    terminal.options.disableStdin = !writable;
    if (!writable) {
      terminal.options.cursorBlink = false;
      terminal.options.theme = { ...terminal.options.theme, cursor: '#686a66' };
    }
  }

  // The badge: the server took typing away, or another member holds the
  // keyboard of a shared session.
  private showReadOnly(): void {
    const why = this.sharing.readOnly;
    if (why) this.status.readOnly(true, why);
    else this.status.readOnly(!this.writable);
  }

  showKeyStrip(on: boolean): void {
    this.keyStripWanted = on;
    this.placeKeyStrip();
  }

  // A member of a shared session without the keyboard (a viewer always)
  // sends nothing, so it has no key strip to send with.
  private placeKeyStrip(): void {
    const on = this.keyStripWanted && this.sharing.holding;
    if (on && !this.keyStrip) {
      this.keyStrip = new KeyStrip(this.sendData, () => this.terminal.focus());
      this.container.append(this.keyStrip.element);
    } else if (!on && this.keyStrip) {
      this.keyStrip = drop(this.keyStrip);
    }
  }

  // The image add-on lives as long as the page, like the renderers. It
  // leaves the cursor on an image's last cell row, which the image fills
  // only in part, so the next text would cover the image's bottom: the
  // cursor moves to the row below each image instead.
  // Its chunk comes first; output waits for it, so that no image in the
  // first output is lost.
  enableImages(): void {
    if (this.imageAddon) return;
    // a stand-in while the chunk comes, so that it is asked for once
    this.imageAddon = { activate() {}, dispose() {} };
    this.output.hold(
      loadChunk<{ ImageAddon: typeof ImageAddon; sixelReady: typeof sixelReady }>('image').then(({ ImageAddon, sixelReady }) => {
        const addon = (this.imageAddon = new ImageAddon());
        this.terminal.loadAddon(this.keep(addon));
        this.downloads?.attach();
        const storage = (addon as any)._storage;
        const addImage = storage.addImage.bind(storage);
        storage.addImage = (image: unknown) => {
          addImage(image);
          (this.terminal as any)._core._inputHandler.lineFeed();
        };
        return sixelReady(addon);
      }),
    );
  }

  useUnicode11(): void {
    const { terminal } = this;
    if (!terminal.unicode.versions.includes('11')) terminal.loadAddon(this.keep(new Unicode11Addon()));
    terminal.unicode.activeVersion = '11';
  }
}
