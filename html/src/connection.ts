// One WebSocket to the server: it owns the socket, the framing of every
// message and its own listeners, and goes away as a whole when it closes.
import type { IDisposable } from '@xterm/xterm';
import { listen } from './bind';
import { INPUT, OUTPUT, OUTPUT_RECEIVED, PAUSE, RESIZE_TERMINAL, RESUME, SHARE_COMMAND } from './protocol';
import type { ShareCommand } from './share';

export interface ConnectionEvents {
  onOpen(connection: Connection): void;
  onMessage(type: string, payload: ArrayBuffer): void;
  // opened: the handshake had succeeded before the close
  onClose(event: CloseEvent, opened: boolean): void;
}

const encoder = new TextEncoder();

// The page tells the server every this many bytes of output it has
// received; the server sends only a little more than that ahead (the
// server's window must be larger), so a flood waits in the child, not in
// the sockets, and a Ctrl+C is drawn as soon as the page has drawn what
// was already on its way.
const RECEIVED_STEP = 32 * 1024;

export class Connection {
  private socket: WebSocket;
  private disposables: IDisposable[] = [];
  private opened = false;
  // JSON_INIT goes first; nothing else is sent before it
  private started = false;
  // OUTPUT payload bytes received on this socket, and how many of them the
  // server has been told of
  private received = 0;
  private told = 0;

  constructor(url: string, events: ConnectionEvents) {
    const socket = (this.socket = new WebSocket(url, ['tty']));
    socket.binaryType = 'arraybuffer';
    this.register(listen(socket, 'open', () => {
      this.opened = true;
      events.onOpen(this);
    }));
    this.register(listen(socket, 'message', (e: MessageEvent) => {
      const raw = e.data as ArrayBuffer;
      const type = String.fromCharCode(new Uint8Array(raw)[0]);
      if (type === OUTPUT) this.countReceived(raw.byteLength - 1);
      events.onMessage(type, raw.slice(1));
    }));
    this.register(listen(socket, 'close', (e: CloseEvent) => {
      this.dispose();
      events.onClose(e, this.opened);
    }));
  }

  // Listeners that live as long as this connection.
  register<T extends IDisposable>(d: T): T {
    this.disposables.push(d);
    return d;
  }

  get isOpen(): boolean {
    return this.socket.readyState === WebSocket.OPEN;
  }

  // Every message is binary; nothing is sent unless the socket is open, so
  // a late flow-control completion cannot throw on a closing socket, and
  // nothing before JSON_INIT.
  private send(bytes: Uint8Array): void {
    if (this.isOpen && this.started) this.socket.send(bytes);
  }

  sendInit(init: object): void {
    this.started = true;
    this.send(encoder.encode(JSON.stringify(init)));
  }

  // Typed text (UTF-8) or raw bytes as one INPUT message.
  sendInput(data: string | Uint8Array): void {
    if (typeof data === 'string') {
      const payload = new Uint8Array(data.length * 3 + 1);
      payload[0] = INPUT.charCodeAt(0);
      const stats = encoder.encodeInto(data, payload.subarray(1));
      this.send(payload.subarray(0, (stats.written ?? 0) + 1));
    } else {
      const payload = new Uint8Array(data.length + 1);
      payload[0] = INPUT.charCodeAt(0);
      payload.set(data, 1);
      this.send(payload);
    }
  }

  sendResize(columns: number, rows: number): void {
    this.send(encoder.encode(RESIZE_TERMINAL + JSON.stringify({ columns, rows })));
  }

  sendShare(command: ShareCommand): void {
    this.send(encoder.encode(SHARE_COMMAND + JSON.stringify(command)));
  }

  private countReceived(bytes: number): void {
    this.received += bytes;
    if (this.received - this.told < RECEIVED_STEP) return;
    this.told = this.received;
    this.send(encoder.encode(OUTPUT_RECEIVED + String(this.received)));
  }

  pause(): void {
    this.send(encoder.encode(PAUSE));
  }

  resume(): void {
    this.send(encoder.encode(RESUME));
  }

  // Closes without telling the page: the page has moved on. "end" as the
  // reason asks the server to end the session rather than keep it.
  close(reason?: 'end'): void {
    this.dispose();
    this.socket.close(1000, reason);
  }

  dispose(): void {
    for (const d of this.disposables) d.dispose();
    this.disposables.length = 0;
  }
}
