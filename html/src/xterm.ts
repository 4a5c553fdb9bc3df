// The whole client: one emulator for the page's life, one WebSocket per
// connection, flow control on output and reconnection after a close.
import { Terminal, type IDisposable, type ITerminalOptions } from '@xterm/xterm';
import type { CanvasAddon } from '@xterm/addon-canvas';
import { ClipboardAddon } from '@xterm/addon-clipboard';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import { bindAll, listen } from './bind';
import { countCompletion, countWrite, Step, type FlowControl } from './flow';
import { OverlayAddon } from './overlay';
import { parseQueryOptions, type Options } from './query';
import type { ZmodemAddon } from './zmodem';

// Add-ons that the default options leave unused are set up only when first
// needed: the bundle carries them, but the first prompt does not wait for
// their start-up code.
const lazy = {
  canvas: () => require('@xterm/addon-canvas') as typeof import('@xterm/addon-canvas'),
  image: () => require('@xterm/addon-image') as typeof import('@xterm/addon-image'),
  zmodem: () => require('./zmodem') as typeof import('./zmodem'),
};

// Message types from the server.
const OUTPUT = '0';
const SET_WINDOW_TITLE = '1';
const SET_PREFERENCES = '2';
// Message types to the server.
const INPUT = '0';
const RESIZE_TERMINAL = '1';
const PAUSE = '2';
const RESUME = '3';

export type RendererType = 'dom' | 'canvas' | 'webgl';

export interface ClientOptions {
  rendererType: RendererType;
  disableLeaveAlert: boolean;
  disableResizeOverlay: boolean;
  disableReconnect?: boolean;
  enableZmodem: boolean;
  enableTrzsz: boolean;
  trzszDragInitTimeout?: number;
  enableSixel: boolean;
  titleFixed?: string;
  isWindows: boolean;
  unicodeVersion: string | number;
}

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

export class Xterm {
  private disposables: IDisposable[] = [];
  private textEncoder = new TextEncoder();
  private textDecoder = new TextDecoder();
  written = 0;
  pending = 0;

  private fitAddon = new FitAddon();
  private overlayAddon = new OverlayAddon();
  private clipboardAddon = new ClipboardAddon();
  private webLinksAddon = new WebLinksAddon();

  private opened = false;
  private resizeOverlay = true;
  private reconnect = true;
  private doReconnect = true;
  private writeFunc = (data: ArrayBuffer) => this.writeData(new Uint8Array(data));

  private token: string | undefined;
  private socket: WebSocket | undefined;
  private socketOpened = false;
  private terminal!: Terminal;
  private title: string | undefined;
  private titleFixed: string | undefined;

  private zmodemAddon: ZmodemAddon | undefined;
  private canvasAddon: CanvasAddon | undefined;
  private webglAddon: WebglAddon | undefined;

  constructor(
    private options: XtermOptions,
    private sendCb: () => void,
  ) {
    bindAll(this);
  }

  dispose(): void {
    for (const d of this.disposables) d.dispose();
    this.disposables.length = 0;
  }

  register<T extends IDisposable>(d: T): T {
    this.disposables.push(d);
    return d;
  }

  sendFile(files: FileList): void {
    this.zmodemAddon?.sendFile(files);
  }

  // A failed fetch keeps the previous token; the server decides whether the
  // session may start without one.
  async refreshToken(): Promise<void> {
    try {
      const resp = await fetch(this.options.tokenUrl);
      if (resp.ok) {
        const json = await resp.json();
        this.token = json.token;
      }
    } catch (e) {
      console.error(`[kobu] fetch ${this.options.tokenUrl}: `, e);
    }
  }

  // Asks before the tab closes while the command still runs.
  onWindowUnload(event: BeforeUnloadEvent): string | undefined {
    event.preventDefault();
    if (this.socket?.readyState === WebSocket.OPEN) {
      const message = 'Close terminal? this will also terminate the command.';
      event.returnValue = message;
      return message;
    }
    return undefined;
  }

  open(parent: HTMLElement): void {
    const terminal = (this.terminal = new Terminal(this.options.termOptions));
    const { fitAddon } = this;
    window.term = terminal as Window['term'];
    window.term.fit = () => this.fitAddon.fit();

    terminal.loadAddon(fitAddon);
    terminal.loadAddon(this.overlayAddon);
    terminal.loadAddon(this.clipboardAddon);
    terminal.loadAddon(this.webLinksAddon);

    terminal.open(parent);
    fitAddon.fit();
  }

  // Wires the emulator and the window to the current connection; everything
  // is registered, so a close takes it all off again.
  initListeners(): void {
    const { terminal, fitAddon, overlayAddon, register, sendData } = this;
    register(
      terminal.onTitleChange((title) => {
        if (title && !this.titleFixed) document.title = `${title} | ${this.title}`;
      }),
    );
    register(terminal.onData((data) => sendData(data)));
    register(terminal.onBinary((data) => sendData(Uint8Array.from(data, (c) => c.charCodeAt(0)))));
    register(
      terminal.onResize(({ cols, rows }) => {
        const msg = JSON.stringify({ columns: cols, rows });
        this.socket?.send(this.textEncoder.encode(RESIZE_TERMINAL + msg));
        if (this.resizeOverlay) overlayAddon.showOverlay(`${cols}x${rows}`, 300);
      }),
    );
    register(
      terminal.onSelectionChange(() => {
        if (terminal.getSelection() === '') return;
        try {
          document.execCommand('copy');
        } catch {
          return;
        }
        overlayAddon.showOverlay('\u2702', 200);
      }),
    );
    register(listen(window, 'resize', () => fitAddon.fit()));
    register(listen(window, 'beforeunload', this.onWindowUnload));
  }

  // Writes output to the emulator, counting it for flow control.
  writeData(data: string | Uint8Array): void {
    const { terminal, options } = this;
    const flow = options.flowControl;
    const step = countWrite(this, data.length, flow);
    if (step === Step.Plain) {
      terminal.write(data);
      return;
    }
    terminal.write(data, () => {
      if (countCompletion(this, flow)) this.sendControl(RESUME);
    });
    if (step === Step.CheckpointAndPause) this.sendControl(PAUSE);
  }

  // A completion may come while a new connection is still opening, when a
  // send would throw; the new connection starts unpaused anyway.
  private sendControl(type: string): void {
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(this.textEncoder.encode(type));
  }

  // Sends typed text (UTF-8) or raw bytes as one INPUT message.
  sendData(data: string | Uint8Array): void {
    const { socket, textEncoder } = this;
    if (socket?.readyState !== WebSocket.OPEN) return;
    if (typeof data === 'string') {
      const payload = new Uint8Array(data.length * 3 + 1);
      payload[0] = INPUT.charCodeAt(0);
      const stats = textEncoder.encodeInto(data, payload.subarray(1));
      socket.send(payload.subarray(0, (stats.written ?? 0) + 1));
    } else {
      const payload = new Uint8Array(data.length + 1);
      payload[0] = INPUT.charCodeAt(0);
      payload.set(data, 1);
      socket.send(payload);
    }
  }

  connect(): void {
    const socket = (this.socket = new WebSocket(this.options.wsUrl, ['tty']));
    const { register } = this;
    this.socketOpened = false;
    socket.binaryType = 'arraybuffer';
    register(listen(socket, 'open', this.onSocketOpen));
    register(listen(socket, 'message', this.onSocketData));
    register(listen(socket, 'close', this.onSocketClose));
    register(listen(socket, 'error', this.onSocketError));
  }

  // A connection that fails before it opens waits for Enter, so an
  // unreachable or refusing server is not asked again and again. Once open,
  // an error does not stop reconnection: browsers report the server's close
  // status 1006 (a child that failed) as an error, since that code is
  // reserved on the wire.
  onSocketError(): void {
    if (!this.socketOpened) this.doReconnect = false;
  }

  onSocketOpen(): void {
    console.log('[kobu] websocket connection opened');
    this.socketOpened = true;
    const { textEncoder, terminal, overlayAddon } = this;
    const msg = JSON.stringify({ AuthToken: this.token, columns: terminal.cols, rows: terminal.rows });
    this.socket?.send(textEncoder.encode(msg));

    if (this.opened) {
      terminal.reset();
      terminal.options.disableStdin = false;
      overlayAddon.showOverlay('Reconnected', 300);
    } else {
      this.opened = true;
    }
    this.doReconnect = this.reconnect;
    this.initListeners();
    terminal.focus();
  }

  onSocketClose(event: CloseEvent): void {
    console.log(`[kobu] websocket connection closed with code: ${event.code}`);
    const { refreshToken, connect, doReconnect, overlayAddon, terminal } = this;
    overlayAddon.showOverlay('Connection Closed');
    this.dispose();

    if (event.code !== 1000 && doReconnect) {
      overlayAddon.showOverlay('Reconnecting...');
      refreshToken().then(connect);
    } else {
      const keyListener = terminal.onKey((e) => {
        if (e.domEvent.key === 'Enter') {
          keyListener.dispose();
          overlayAddon.showOverlay('Reconnecting...');
          refreshToken().then(connect);
        }
      });
      overlayAddon.showOverlay('Press \u23ce to Reconnect');
    }
  }

  parseOptsFromUrlQuery(query: string): Options {
    const clientOptions = this.options.clientOptions as unknown as Options;
    return parseQueryOptions(query, clientOptions, this.terminal.options as Options);
  }

  onSocketData(event: MessageEvent): void {
    const { textDecoder } = this;
    const raw = event.data as ArrayBuffer;
    const cmd = String.fromCharCode(new Uint8Array(raw)[0]);
    const data = raw.slice(1);

    switch (cmd) {
      case OUTPUT:
        this.writeFunc(data);
        break;
      case SET_WINDOW_TITLE:
        this.title = textDecoder.decode(data);
        if (!this.titleFixed) document.title = this.title;
        break;
      case SET_PREFERENCES:
        this.applyPreferences({
          ...this.options.clientOptions,
          ...JSON.parse(textDecoder.decode(data)),
          ...this.parseOptsFromUrlQuery(window.location.search),
        });
        break;
      default:
        console.warn(`[kobu] unknown command: ${cmd}`);
        break;
    }
  }

  // Applies the merged client options in their order; keys the page does not
  // know are emulator options.
  applyPreferences(prefs: Options): void {
    const { terminal, fitAddon, register } = this;
    if (prefs.enableZmodem || prefs.enableTrzsz) {
      const addon = (this.zmodemAddon = new (lazy.zmodem().ZmodemAddon)({
        zmodem: !!prefs.enableZmodem,
        trzsz: !!prefs.enableTrzsz,
        windows: !!prefs.isWindows,
        trzszDragInitTimeout: prefs.trzszDragInitTimeout as number | undefined,
        onSend: this.sendCb,
        sender: this.sendData,
        writer: this.writeData,
      }));
      this.writeFunc = (data) => addon.consume(data);
      terminal.loadAddon(register(addon));
    }

    for (const [key, value] of Object.entries(prefs)) {
      switch (key) {
        case 'rendererType':
          this.setRendererType(value as RendererType);
          break;
        case 'disableLeaveAlert':
          if (value) {
            window.removeEventListener('beforeunload', this.onWindowUnload);
            console.log('[kobu] Leave site alert disabled');
          }
          break;
        case 'disableResizeOverlay':
          if (value) {
            console.log('[kobu] Resize overlay disabled');
            this.resizeOverlay = false;
          }
          break;
        case 'disableReconnect':
          if (value) {
            console.log('[kobu] Reconnect disabled');
            this.reconnect = false;
            this.doReconnect = false;
          }
          break;
        case 'enableZmodem':
          if (value) console.log('[kobu] Zmodem enabled');
          break;
        case 'enableTrzsz':
          if (value) console.log('[kobu] trzsz enabled');
          break;
        case 'trzszDragInitTimeout':
          console.log(`[kobu] trzsz drag init timeout: ${value}`);
          break;
        case 'isWindows':
          if (value) console.log('[kobu] is windows');
          break;
        case 'enableSixel':
          if (value) {
            terminal.loadAddon(register(new (lazy.image().ImageAddon)()));
            console.log('[kobu] Sixel enabled');
          }
          break;
        case 'titleFixed':
          if (!value) break;
          console.log(`[kobu] setting fixed title: ${value}`);
          this.titleFixed = String(value);
          document.title = this.titleFixed;
          break;
        case 'unicodeVersion':
          if (value === 6 || value === '6') {
            console.log('[kobu] setting Unicode version: 6');
          } else {
            console.log('[kobu] setting Unicode version: 11');
            if (!terminal.unicode.versions.includes('11')) terminal.loadAddon(new Unicode11Addon());
            terminal.unicode.activeVersion = '11';
          }
          break;
        default: {
          console.log(`[kobu] option: ${key}=${JSON.stringify(value)}`);
          const termOptions = terminal.options as Options;
          const current = termOptions[key];
          if (current instanceof Object) {
            termOptions[key] = Object.assign({}, current, value);
          } else {
            termOptions[key] = value;
          }
          if (key.startsWith('font')) fitAddon.fit();
          break;
        }
      }
    }
  }

  // Switches renderers; WebGL falls back to canvas, canvas to the built-in
  // DOM renderer.
  setRendererType(value: RendererType): void {
    const { terminal } = this;
    const disposeCanvasRenderer = () => {
      try {
        this.canvasAddon?.dispose();
      } catch {
        // an add-on that never loaded may refuse to dispose
      }
      this.canvasAddon = undefined;
    };
    const disposeWebglRenderer = () => {
      try {
        this.webglAddon?.dispose();
      } catch {
        // likewise
      }
      this.webglAddon = undefined;
    };
    const enableCanvasRenderer = () => {
      if (this.canvasAddon) return;
      this.canvasAddon = new (lazy.canvas().CanvasAddon)();
      disposeWebglRenderer();
      try {
        terminal.loadAddon(this.canvasAddon);
        console.log('[kobu] canvas renderer loaded');
      } catch (e) {
        console.log('[kobu] canvas renderer could not be loaded, falling back to dom renderer', e);
        disposeCanvasRenderer();
      }
    };
    const enableWebglRenderer = () => {
      if (this.webglAddon) return;
      this.webglAddon = new WebglAddon();
      disposeCanvasRenderer();
      try {
        this.webglAddon.onContextLoss(() => disposeWebglRenderer());
        terminal.loadAddon(this.webglAddon);
        console.log('[kobu] WebGL renderer loaded');
      } catch (e) {
        console.log('[kobu] WebGL renderer could not be loaded, falling back to canvas renderer', e);
        disposeWebglRenderer();
        enableCanvasRenderer();
      }
    };

    switch (value) {
      case 'canvas':
        enableCanvasRenderer();
        break;
      case 'webgl':
        enableWebglRenderer();
        break;
      case 'dom':
        disposeWebglRenderer();
        disposeCanvasRenderer();
        console.log('[kobu] dom renderer loaded');
        break;
      default:
        break;
    }
  }
}
