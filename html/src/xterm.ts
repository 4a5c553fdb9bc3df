// The page's client: one emulator and its page-lifetime add-ons for the
// page's life, one Connection at a time, output flow control, coming back
// to the session after a lost connection or a reload, and what the user is
// told when a session ends.
import { Terminal, type IDisposable, type ITerminalAddon, type ITerminalOptions } from '@xterm/xterm';
import type { SerializeAddon } from '@xterm/addon-serialize';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { resumeAddress } from './address';
import { bindAll, listen } from './bind';
import { loadChunk } from './chunks';
import { ClipboardAddon } from './clipboard';
import { Connection } from './connection';
import { endingOfClose, endingOfRefusal, joinMayRetry } from './endings';
import { OutputFlow, type FlowControl } from './flow';
import { forgetJoin, joinLink, takeJoin, type Join, type JoinRole } from './join';
import { isTouchScreen, KeyStrip } from './keystrip';
import { APPLY, type ClientOptions, type OptionHost } from './options';
import { OverlayAddon } from './overlay';
import { OUTPUT, SESSION_IDENTITY, SET_PREFERENCES, SET_WINDOW_TITLE, SHARE_STATE } from './protocol';
import { parseQueryOptions, type Options } from './query';
import { Reconnect } from './reconnect';
import { drop, RendererAddon } from './renderer';
import {
  forgetIdentity,
  instanceOf,
  loadIdentity,
  parseIdentity,
  SAVED_SCROLLBACK,
  saveIdentity,
  saveScreen,
  takeScreen,
  type Identity,
} from './resume';
import { loadSettings, saveSettings, SETTING_KEYS, SettingsPanel, type Settings } from './settings';
import { holdsKeyboard, parseShareState, readOnlyNotice, type ShareState } from './share';
import type { ShareView } from './share-view';
import { StatusBar } from './status';
import { LIGHT } from './themes';
import type { ZmodemAddon } from './zmodem';

// The smallest font a page that follows another's terminal size scales to;
// below it the terminal overflows its box instead.
const MIN_FONT = 6;

// Where an OUTPUT payload goes, with the session offset right after it.
type OutputSink = (data: ArrayBuffer, end: number) => void;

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

// The window's size, as a fit last saw it.
function windowSize(): string {
  return `${window.innerWidth}x${window.innerHeight}`;
}

export class Xterm implements OptionHost {
  // add-ons and listeners that live as long as the page
  private pageAddons: IDisposable[] = [];
  private textDecoder = new TextDecoder();

  private overlayAddon = new OverlayAddon();

  private opened = false;
  resizeOverlay = true;
  leaveAlert = true;
  ctrlVPaste = false;
  titleFixed: string | undefined;
  private writable = true;
  // a fit the user did not cause shows no size
  private quiet = false;
  // the window's size at the last fit, so that a quiet fit that happens to
  // come first after the user resized the window still shows the new size
  private fittedWindow = '';
  private toldCtrlV = false;
  // input typed while a paste is being read, sent after it
  private heldInput: (string | Uint8Array)[] | null = null;

  private token: string | undefined;
  private refusal: string | undefined;  // why the server would refuse a session now
  private connection: Connection | undefined;
  private flow: OutputFlow;
  private writeFunc: OutputSink = (data, end) => this.drawOutput(data, end);
  // output that waits for a chunk its add-on needs (transfer, images), in
  // order, with the offsets after each payload; undefined when none waits
  private heldOutput: [ArrayBuffer, number][] | undefined;
  private holds = 0;

  // The session this tab may come back to, and two session offsets: of the
  // next OUTPUT byte to arrive, and of the next the emulator has yet to
  // draw (the one a saved screen goes with).
  private identity: Identity | undefined = loadIdentity();
  // someone else's session that this tab joined with a link, which it
  // joins again after a lost connection
  private join: Join | undefined = takeJoin();
  // the shared session as the server last described it to this connection;
  // a member without the keyboard draws the holder's size with the font
  // scaled down from the user's own, and is told once when it types
  private share: ShareState | undefined;
  private shareView: ShareView | undefined;
  private userFont = 13;
  private toldShare = false;
  private sizesSent = 0;
  private received = 0;
  private drawn = 0;
  // the current connection asks for the held identity's session, and says
  // so once back when it follows a lost one
  private resuming = false;
  private announce = false;
  private serializer: SerializeAddon | undefined;
  private serializerAsked = false;
  private terminal!: Terminal;
  private container!: HTMLElement;
  private status!: StatusBar;
  private keyStrip: KeyStrip | undefined;
  private title: string | undefined;

  private zmodemAddon: ZmodemAddon | undefined;
  private imageAddon: ITerminalAddon | undefined;
  renderer!: RendererAddon;
  // the settings panel's choices, and the ones the server fixed with -t
  private settings = loadSettings();
  private locked = new Set<string>();
  private panel!: SettingsPanel;
  readonly reconnect = new Reconnect(() => this.connect());

  constructor(
    private options: XtermOptions,
    private sendCb: () => void,
  ) {
    bindAll(this);
    // a link opened in this tab makes it a member of that session
    if (this.join) {
      this.identity = undefined;
      forgetIdentity();
    }
    this.flow = new OutputFlow(
      options.flowControl,
      (data, done) => this.terminal.write(data, done),
      { pause: () => this.connection?.pause(), resume: () => this.connection?.resume() },
    );
  }

  dispose(): void {
    this.connection?.dispose();
    this.reconnect.dispose();
    for (const d of this.pageAddons) d.dispose();
    this.pageAddons.length = 0;
  }

  private keep<T extends IDisposable>(d: T): T {
    this.pageAddons.push(d);
    return d;
  }

  sendFile(files: FileList): void {
    this.zmodemAddon?.sendFile(files);
  }

  cancelUpload(): void {
    this.zmodemAddon?.cancel();
  }

  // Fetches the token; the status is what the server answered (0 when it
  // could not be reached). A failure keeps the previous token.
  // A POST carries the page's Origin, which the server's answer then
  // checks too; its "refusal" says why a session would be refused now.
  async refreshToken(method: 'GET' | 'POST' = 'GET'): Promise<number> {
    this.refusal = undefined;
    try {
      const resp = await fetch(this.options.tokenUrl, { cache: 'no-store', method });
      if (resp.ok) ({ token: this.token, refusal: this.refusal } = await resp.json());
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
    if (this.leaveAlert && this.connection?.isOpen && !this.join) {
      event.preventDefault();
      const message = 'Close terminal? this will also terminate the command.';
      event.returnValue = message;
      return message;
    }
    return undefined;
  }

  // Whether this page types and sizes the terminal: always, unless it is a
  // member of a shared session without the keyboard; a page that joined
  // waits for the server's word.
  private get holding(): boolean {
    return this.share ? holdsKeyboard(this.share) : !this.join;
  }

  // Sizes the emulator to whole cells of its box, at the user's font. A
  // member without the keyboard draws the holder's size instead.
  fit(): void {
    const { share } = this;
    this.fittedWindow = windowSize();
    if (!this.holding) {
      if (share) this.follow(share);
      return;
    }
    this.setFont(this.userFont);
    const room = this.room();
    const cell = this.cell();
    if (!room || !cell) return;
    this.resizeTo(Math.max(2, Math.floor(room.width / cell.width)), Math.max(1, Math.floor(room.height / cell.height)));
  }

  // The terminal at the keyboard holder's size, at the largest font up to
  // the user's own at which it fits the box; what is left is empty room.
  private follow({ columns, rows }: ShareState): void {
    this.resizeTo(columns, rows);
    const room = this.room();
    let cell = this.cell();
    if (!room || !cell) return;
    const fits = () => !cell || (columns * cell.width <= room.width && rows * cell.height <= room.height);
    // a cell grows about in step with the font, so the font in use gives
    // the first guess; cells snap to device pixels, so the guess is then
    // stepped down until it fits. A window that did not change keeps its
    // font, and the emulator is not redrawn for nothing.
    const current = this.terminal.options.fontSize ?? this.userFont;
    const scale = Math.min(room.width / (columns * cell.width), room.height / (rows * cell.height));
    let font = Math.max(MIN_FONT, Math.min(this.userFont, Math.floor(current * scale * 2) / 2));
    for (;;) {
      this.setFont(font);
      cell = this.cell();
      if (fits() || font <= MIN_FONT) return;
      font = Math.max(MIN_FONT, font - 0.5);
    }
  }

  private setFont(size: number): void {
    if (this.terminal.options.fontSize !== size) this.terminal.options.fontSize = size;
  }

  private resizeTo(cols: number, rows: number): void {
    const { terminal } = this;
    if (cols !== terminal.cols || rows !== terminal.rows) {
      (terminal as any)._core._renderService.clear();
      terminal.resize(cols, rows);
    }
  }

  // The room for cells in the terminal's box. The scroll bar counts only
  // with the room it really takes: overlay scroll bars take none, where the
  // emulator's own estimate would leave two columns unused.
  private room(): { width: number; height: number } | undefined {
    const { terminal } = this;
    const element = terminal.element;
    if (!element?.isConnected) return undefined;
    const box = getComputedStyle(element.parentElement as HTMLElement);
    const own = getComputedStyle(element);
    const px = (v: string) => parseFloat(v) || 0;
    const viewport = element.querySelector('.xterm-viewport') as HTMLElement;
    const scrollBar = terminal.options.scrollback ? viewport.offsetWidth - viewport.clientWidth : 0;
    return {
      width: px(box.width) - px(own.paddingLeft) - px(own.paddingRight) - scrollBar,
      height: px(box.height) - px(own.paddingTop) - px(own.paddingBottom),
    };
  }

  // The cell of the renderer that draws from the first output on: canvas
  // and WebGL put cells on whole device pixels, the built-in DOM renderer
  // does not.
  private cell(): { width: number; height: number } | undefined {
    const core = (this.terminal as any)._core;
    const char = core?._charSizeService;
    if (!char?.width || !char.height) return undefined;
    const dpr: number = core._coreBrowserService.dpr;
    const { letterSpacing = 0, lineHeight = 1 } = this.terminal.options;
    const onGrid = this.renderer.onGrid;
    const width = char.width * dpr;
    return {
      width: ((onGrid ? Math.floor(width) : width) + Math.round(letterSpacing)) / dpr,
      height: Math.floor(Math.ceil(char.height * dpr) * lineHeight) / dpr,
    };
  }

  // The stored settings as options (a theme is kept by its name).
  private storedPrefs(settings: Settings = this.settings): Options {
    const prefs: Options = {};
    for (const key of SETTING_KEYS) if (key in settings) prefs[key] = settings[key];
    // (themes merge into the one in use: the dark one drops the light one's
    // selection colour)
    if ('theme' in prefs) prefs.theme = prefs.theme === 'light' ? LIGHT : { ...this.options.termOptions.theme, selectionBackground: undefined };
    return prefs;
  }

  open(parent: HTMLElement): void {
    // the stored looks and renderer are in before the first fit, so the
    // first size is already theirs
    const { rendererType, keyStrip, ...looks } = this.storedPrefs();
    // the renderer asked for before the server's options are in
    const guess = new URLSearchParams(window.location.search).get('rendererType') ?? (rendererType as string | undefined) ?? null;
    const terminal = (this.terminal = new Terminal({ ...this.options.termOptions, ...looks }));
    this.userFont = terminal.options.fontSize ?? this.userFont;
    this.renderer = new RendererAddon(guess, { placed: this.quietFit, lost: this.fit });
    this.container = parent;
    window.term = terminal as Window['term'];
    window.term.fit = this.fit;

    terminal.loadAddon(this.keep(this.overlayAddon));
    terminal.loadAddon(this.keep(new ClipboardAddon()));
    terminal.loadAddon(this.keep(new WebLinksAddon()));
    terminal.loadAddon(this.keep(this.renderer));

    // the emulator has a box of its own, so the key strip can sit below it
    const box = document.createElement('div');
    box.className = 'kobu-term';
    parent.append(box);
    terminal.open(box);
    this.status = this.reconnect.status = new StatusBar(parent, box, this.quietFit);
    this.panel = new SettingsPanel(box, {
      current: this.currentSettings,
      locked: this.locked,
      change: this.changeSetting,
      closed: () => terminal.focus(),
    });
    this.themePage();
    this.fit();
    this.initListeners();
    this.restoreScreen();
    if ((keyStrip ?? this.options.clientOptions.keyStrip ?? isTouchScreen()) === true) this.showKeyStrip(true);
    // Cell sizes change once the renderer and the fonts are in: fit again.
    document.fonts?.ready.then(this.fit);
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
    keep(terminal.onData((data) => this.sendData(this.keyStrip ? this.keyStrip.apply(data) : data)));
    keep(terminal.onBinary((data) => this.sendData(Uint8Array.from(data, (c) => c.charCodeAt(0)))));
    keep(
      terminal.onResize(({ cols, rows }) => {
        // only the keyboard holder's window sizes a shared terminal
        if (this.holding) {
          this.connection?.sendResize(cols, rows);
          this.sizesSent++;
        }
        if (this.resizeOverlay && !this.quiet) overlayAddon.showOverlay(`${cols}x${rows}`, 300);
      }),
    );
    keep(terminal.onSelectionChange(this.copySelection));
    terminal.attachCustomKeyEventHandler(this.onKey);
    // the terminal's box changes size with the window and the key strip
    const observer = new ResizeObserver(() => this.fit());
    observer.observe(terminal.element!.parentElement!);
    keep({ dispose: () => observer.disconnect() });
    keep(listen(window, 'beforeunload', this.onWindowUnload));
    keep(listen(window, 'pagehide', this.saveScreen));
  }

  // A reload of a tab with an identity: the screen it left is drawn first,
  // and the reattach asks only for what came after it. Without a saved
  // screen the reattach starts from 0, and the server sends what it holds.
  private restoreScreen(): void {
    const screen = takeScreen();
    if (!this.identity) return;
    if (screen) {
      this.terminal.write(screen.data);
      this.received = this.drawn = screen.offset;
    }
  }

  // At the page's end the screen and its scrollback go to sessionStorage
  // with the offset they were drawn up to, so a reload starts from them.
  private saveScreen(): void {
    const { identity, serializer } = this;
    if (!identity || !serializer) return;
    try {
      saveScreen({ offset: this.drawn, data: serializer.serialize({ scrollback: SAVED_SCROLLBACK }) });
    } catch (e) {
      console.error('[kobu] could not save the screen: ', e);
    }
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
      this.panel.toggle();
      return false;
    }
    if (this.reconnect.waitingForUser && event.key === 'Enter') {
      this.reconnect.now();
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
    if (typed && !this.holding) {
      if (!this.toldShare && this.share) {
        this.overlayAddon.showOverlay(readOnlyNotice(this.share), 2500);
        this.toldShare = true;
      }
      return true;
    }
    if (typed && !this.writable) {
      if (!(event.ctrlKey && key === 'c')) this.overlayAddon.showOverlay('read-only', 800);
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
    if (!this.holding) return;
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
    const { identity, join } = this;
    this.resuming = !!identity && !join;
    // a reattach or a join names the instance that holds the session
    const held = join?.id ?? identity?.id;
    const url = held ? resumeAddress(this.options.wsUrl, instanceOf(held)) : this.options.wsUrl;
    const connection = (this.connection = new Connection(url, {
      onOpen: () => token.then(() => this.onSocketOpen(connection)),
      onMessage: this.onSocketData,
      onClose: this.onSocketClose,
    }));
  }

  private onSocketOpen(connection: Connection): void {
    if (connection !== this.connection || !connection.isOpen) return;
    console.log('[kobu] websocket connection opened');
    const { terminal, identity, join } = this;
    // the strip goes first, so the size sent is the terminal's whole room;
    // a new connection sizes by its own window until told otherwise
    this.status.hide();
    this.takeShare(undefined);
    // "page" asks for close statuses and reasons that a browser can read;
    // "resumable" for an identity, with which a later connection can come
    // back to this session
    const init: Record<string, unknown> = { AuthToken: this.token, columns: terminal.cols, rows: terminal.rows, page: true, resumable: true };
    if (this.resuming && identity) init.resume = { id: identity.id, secret: identity.secret, offset: this.received };
    // the link's secret goes only here, never in an address
    if (join) init.join = { id: join.id, role: join.role, secret: join.secret };
    connection.sendInit(init);
    // A reattach keeps the screen: the server sends only what it lacks, or
    // a reset and its history when it no longer holds that.
    this.announce = this.resuming && this.opened;
    if (this.opened && !this.resuming) {
      terminal.reset();
      this.received = this.drawn = 0;
      this.overlayAddon.showOverlay('Reconnected', 300);
    }
    this.opened = true;
    this.reconnect.opened();
    terminal.focus();
  }

  private onSocketClose(event: CloseEvent, opened: boolean): void {
    console.log(`[kobu] websocket connection closed with code: ${event.code}`);
    this.connection = undefined;
    this.zmodemAddon = undefined;
    this.writeFunc = this.drawOutput;
    this.takeShare(undefined);
    this.status.readOnly(false);
    if (opened) {
      const ending = endingOfClose(event.code, event.reason, this.identity?.timeout, !!this.join);
      // only a lost connection, or a reattach held back for a while, may
      // come back; anything else ended the session for this tab, and the
      // next one is new; a join refused for a while (full, throttled) is
      // tried again with the same link
      const back = ending.kind === 'lost' || ending.kind === 'throttled';
      if (!back) this.forget();
      if (!back && !(ending.kind === 'not-joined' && joinMayRetry(event.reason))) {
        this.join = undefined;
        forgetJoin();
        this.quietFit();
      }
      this.reconnect.ended(ending);
    } else {
      this.refreshToken('POST').then((probe) => this.reconnect.ended(endingOfRefusal(probe, this.refusal)));
    }
  }

  private forget(): void {
    this.identity = undefined;
    this.resuming = false;
    forgetIdentity();
  }

  // The session's identity: kept for a reattach, and the count of output
  // offsets starts from it. A reattach that a lost connection called for
  // says it worked.
  private takeIdentity(identity: Identity | undefined): void {
    if (!identity) return;
    // a member that joined comes back by joining again: only the offset
    // counts, and the screen is not kept at a reload
    if (this.join) {
      this.received = identity.offset;
      return;
    }
    this.identity = identity;
    this.received = identity.offset;
    saveIdentity(identity);
    if (this.announce) this.overlayAddon.showOverlay('Reconnected', 1500);
    this.announce = false;
    // the serializer is wanted only at the page's end, so it comes after
    // the first output has been drawn
    if (!this.serializerAsked) {
      this.serializerAsked = true;
      const drawn = this.terminal.onRender(() => {
        drawn.dispose();
        loadChunk('serialize').then(
          ({ SerializeAddon }) => {
            if (this.serializer) return;
            this.terminal.loadAddon(this.keep((this.serializer = new SerializeAddon())));
            console.log('[kobu] screen serializer loaded');
          },
          () => {
            this.serializerAsked = false;
          },
        );
      });
    }
  }

  // Output for the emulator, counted for flow control; once drawn, the
  // offset after it is the one a saved screen goes with.
  private drawOutput(data: ArrayBuffer, end: number): void {
    this.flow.push(new Uint8Array(data), () => {
      this.drawn = end;
    });
  }

  // Holds output until a chunk that an add-on needs is in, so that none
  // of it passes the add-on by; held output then goes on in order.
  private holdOutput(ready: Promise<unknown>): void {
    const held = (this.heldOutput ??= []);
    this.holds++;
    ready
      .catch((e) => console.error('[kobu] add-on not loaded: ', e))
      .finally(() => {
        if (--this.holds > 0) return;
        this.heldOutput = undefined;
        for (const [data, end] of held) this.writeFunc(data, end);
      });
  }

  private onSocketData(type: string, data: ArrayBuffer): void {
    switch (type) {
      case OUTPUT: {
        const end = (this.received += data.byteLength);
        if (this.heldOutput) this.heldOutput.push([data, end]);
        else this.writeFunc(data, end);
        break;
      }
      case SESSION_IDENTITY:
        this.takeIdentity(parseIdentity(this.textDecoder.decode(data), !!this.join));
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
        // the server's options win over the stored settings and lock them
        const server = JSON.parse(this.textDecoder.decode(data));
        this.locked.clear();
        for (const key of SETTING_KEYS) if (key in server) this.locked.add(key);
        this.applyPreferences({
          ...this.options.clientOptions,
          ...this.storedPrefs(),
          ...server,
          ...parseQueryOptions(window.location.search, this.options.clientOptions as unknown as Options, this.terminal.options as Options),
        });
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
    if ((prefs.enableZmodem || prefs.enableTrzsz) && connection) {
      // the transfer state belongs to this connection's session; its
      // chunk comes first, and the output waits for it
      const options = {
        zmodem: !!prefs.enableZmodem,
        trzsz: !!prefs.enableTrzsz,
        windows: !!prefs.isWindows,
        trzszDragInitTimeout: prefs.trzszDragInitTimeout as number | undefined,
        onSend: this.sendCb,
        sender: this.sendData,
        writer: this.writeData,
      };
      this.holdOutput(
        loadChunk('transfer').then(({ ZmodemAddon }) => {
          if (connection !== this.connection) return;
          const addon = (this.zmodemAddon = new ZmodemAddon(options));
          this.writeFunc = (data, end) => {
            addon.consume(data);
            this.drawn = end;
          };
          terminal.loadAddon(connection.register(addon));
        }),
      );
    }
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
    if (typeof prefs.fontSize === 'number') this.userFont = prefs.fontSize;
    this.themePage();
    this.quietFit();
  }

  // The shared session's state for this connection, or none: who types,
  // at which size the terminal is drawn, and what the strip shows. A page
  // that gets the keyboard sizes the terminal by its own window again.
  private takeShare(state: ShareState | undefined): void {
    const before = this.share;
    if (!before && !state) return;
    this.share = state;
    if (before?.keyboard !== state?.keyboard) this.toldShare = false;
    this.showReadOnly();
    const sent = this.sizesSent;
    this.quietFit();
    // a page that gets the keyboard at the size it already has says so
    const { terminal, connection } = this;
    if (state && holdsKeyboard(state) && this.sizesSent === sent && (terminal.cols !== state.columns || terminal.rows !== state.rows)) {
      connection?.sendResize(terminal.cols, terminal.rows);
    }
    if (this.shareView || !state) {
      this.shareView?.update(state);
      return;
    }
    loadChunk('share').then(({ ShareView }) => {
      this.shareView ??= this.keep(new ShareView(this.terminal.element!.parentElement!, {
        send: (command) => this.connection?.sendShare(command),
        link: this.shareLink,
        notify: (text) => this.overlayAddon.showOverlay(text, 1500),
        resized: this.quietFit,
        focus: () => this.terminal.focus(),
      }));
      this.shareView.update(this.share);
    }, () => {
      // not loaded (the chunk's load said why): the next state asks again
    });
  }

  private shareLink(role: JoinRole): string | undefined {
    const { identity, share } = this;
    if (!identity || !share?.links) return undefined;
    return joinLink(window.location, role, identity.id, share.links[role]);
  }

  // What the settings panel shows: the values in effect.
  private currentSettings(): Settings {
    const { options } = this.terminal;
    return {
      fontSize: this.userFont,
      theme: options.theme?.background === LIGHT.background ? 'light' : 'dark',
      rendererType: this.renderer.current,
      cursorStyle: options.cursorStyle!,
      keyStrip: !!this.keyStrip,
    };
  }

  // A choice in the panel: kept, and applied at once.
  private changeSetting(key: string, value: string | number | boolean): void {
    this.settings[key] = value;
    saveSettings(this.settings);
    this.applyPreferences(this.storedPrefs({ [key]: value }));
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

  // Fonts, renderers and the strip change the cell size or the room; a fit
  // for them shows no size.
  private quietFit(): void {
    this.quiet = windowSize() === this.fittedWindow;
    this.fit();
    this.quiet = false;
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
    const { share } = this;
    if (share && !holdsKeyboard(share)) this.status.readOnly(true, readOnlyNotice(share));
    else this.status.readOnly(!this.writable);
  }

  showKeyStrip(on: boolean): void {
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
    this.holdOutput(
      loadChunk('image').then(({ ImageAddon, sixelReady }) => {
        const addon = (this.imageAddon = new ImageAddon());
        this.terminal.loadAddon(this.keep(addon));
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
