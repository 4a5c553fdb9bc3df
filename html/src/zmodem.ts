// File transfer inside the terminal: ZMODEM (sz/rz on the server) and trzsz
// (tsz/trz), both watching the server's output for their start sequences.
import type { IDisposable, ITerminalAddon, Terminal } from '@xterm/xterm';
import { saveAs } from 'file-saver';
import { TrzszFilter } from 'trzsz';
import { Sentry, type Detection, type Session, type Transfer } from 'zmodem.js/src/zmodem';
import { bindAll, listen } from './bind';
import { progressText, withoutHeaders } from './progress';

export interface ZmodemOptions {
  zmodem: boolean;
  trzsz: boolean;
  windows: boolean;
  trzszDragInitTimeout?: number;
  onSend: () => void;
  sender: (data: string | Uint8Array) => void;
  writer: (data: string | Uint8Array) => void;
}

// Files are read whole and handed to the session in pieces of this size, so
// progress is reported while the upload runs.
const SEND_CHUNK = 64 * 1024;

export class ZmodemAddon implements ITerminalAddon {
  private disposables: IDisposable[] = [];
  private terminal!: Terminal;
  private sentry: Sentry | undefined;
  private session: Session | null = null;
  private denier: (() => void) | undefined;
  private holdStdin = false;  // a refusing key is still on its way
  private trzszFilter: TrzszFilter | undefined;

  constructor(private options: ZmodemOptions) {
    bindAll(this);
  }

  activate(terminal: Terminal): void {
    this.terminal = terminal;
    if (this.options.zmodem) this.zmodemInit();
    if (this.options.trzsz) this.trzszInit();
  }

  dispose(): void {
    for (const d of this.disposables) d.dispose();
    this.disposables.length = 0;
  }

  // Every OUTPUT payload passes through here while the add-on is active.
  consume(data: ArrayBuffer): void {
    try {
      if (this.options.trzsz) this.trzszFilter?.processServerOutput(data);
      else this.sentry?.consume(data);
    } catch (e) {
      console.error('[kobu] zmodem consume: ', e);
      this.reset();
      this.recover(data);
    }
  }

  // A ZMODEM session that broke keeps the detector's attention and would
  // swallow all later output (sz may lose its closing "OO" when it flushes
  // the terminal on its way out), so a fresh detector takes over from the
  // chunk that broke it.
  private recover(data: ArrayBuffer): void {
    if (!this.options.zmodem) return;
    this.session = null;
    this.denier = undefined;
    this.sentry = this.createSentry();
    try {
      this.sentry.consume(data);
    } catch {
      this.options.writer(new Uint8Array(data));
    }
  }

  // Gives the keyboard back after a transfer ends or fails.
  reset(): void {
    if (this.holdStdin) return;
    this.terminal.options.disableStdin = false;
    this.terminal.focus();
  }

  // trzsz output goes to its filter first; while no trzsz transfer runs, the
  // rest is passed on to the ZMODEM sentry when that is enabled too.
  private trzszInit(): void {
    const { terminal } = this;
    const { sender, writer, zmodem, windows, trzszDragInitTimeout } = this.options;
    const filter = (this.trzszFilter = new TrzszFilter({
      writeToTerminal: (data) => {
        if (typeof data === 'string') writer(data);
        else if (!filter.isTransferringFiles() && zmodem) this.sentry?.consume(data as ArrayBuffer | Uint8Array);
        else writer(data instanceof Uint8Array ? data : new Uint8Array(data as ArrayBuffer));
      },
      sendToServer: (data) => sender(data),
      terminalColumns: terminal.cols,
      isWindowsShell: windows,
      dragInitTimeout: trzszDragInitTimeout,
    }));
    const element = terminal.element as HTMLElement;
    this.disposables.push(
      listen(element, 'dragover', (event: DragEvent) => event.preventDefault()),
      listen(element, 'drop', (event: DragEvent) => {
        event.preventDefault();
        filter
          .uploadFiles(event.dataTransfer?.items as DataTransferItemList)
          .then(() => console.log('[kobu] upload success'))
          .catch((err) => console.log('[kobu] upload failed: ' + err));
      }),
      terminal.onResize((size) => filter.setTerminalColumns(size.cols)),
    );
  }

  private zmodemInit(): void {
    const { terminal } = this;
    this.session = null;
    this.sentry = this.createSentry();
    this.disposables.push(
      terminal.onKey((e) => {
        const event = e.domEvent;
        if (!(event.ctrlKey && event.key === 'c' && this.denier)) return;
        // Refusing ends the session at once, and its end gives typing back;
        // the terminal would then pass this very key on to the command. So
        // typing comes back only after the terminal is done with the key.
        this.holdStdin = true;
        this.denier();
        queueMicrotask(() => {
          this.holdStdin = false;
          this.reset();
        });
      }),
    );
  }

  // The detector: terminal bytes go through the page's flow control, bytes
  // for the server go out as INPUT messages.
  private createSentry(): Sentry {
    const { sender, writer } = this.options;
    const { reset, zmodemDetect } = this;
    return new Sentry({
      to_terminal: (octets) => writer(withoutHeaders(new Uint8Array(octets))),
      sender: (octets) => sender(new Uint8Array(octets)),
      on_retract: () => reset(),
      on_detect: (detection) => zmodemDetect(detection),
    });
  }

  // A transfer was announced: typing stops until it ends, and Ctrl+C
  // refuses it.
  private zmodemDetect(detection: Detection): void {
    const { terminal, receiveFile } = this;
    terminal.options.disableStdin = true;
    this.denier = () => {
      // Once confirmed, refusing means cancelling the session, which ends it.
      const session = this.session;
      if (session && !session.has_ended()) session.abort();
      else detection.deny();
    };
    const session = (this.session = detection.confirm());
    session.on('session_end', () => {
      this.denier = undefined;
      this.reset();
    });
    if (session.type === 'send') this.options.onSend();
    else receiveFile();
  }

  // Uploads the files chosen in the page's file chooser.
  sendFile(files: FileList): void {
    const { session, writeProgress } = this;
    if (!session) return;
    sendFiles(session, Array.from(files), writeProgress)
      .then(() => session.close())
      .catch(() => this.reset());
  }

  // Saves each offered file as a download once it is complete.
  private receiveFile(): void {
    const { session, writeProgress, reset } = this;
    if (!session) return;
    session.on('offer', (xfer) => {
      const parts: BlobPart[] = [];
      xfer.on('input', (payload) => {
        writeProgress(xfer);
        parts.push(new Uint8Array(payload));
      });
      xfer.accept().then(() => {
        writeProgress(xfer, true);
        saveAs(new Blob(parts, { type: 'application/octet-stream' }), xfer.get_details().name);
      }, reset);
    });
    session.start();
  }

  // The rate counts from the file's first report.
  private started = new WeakMap<Transfer, number>();
  private writeProgress(xfer: Transfer, done = false): void {
    const { name, size } = xfer.get_details();
    const now = performance.now();
    const start = this.started.get(xfer) ?? (this.started.set(xfer, now), now);
    const seconds = (now - start) / 1000;
    const offset = xfer.get_offset();
    const rate = seconds > 0.05 ? offset / seconds : undefined;
    this.options.writer(progressText(name, offset, size, rate) + (done ? '\r\n' : ''));
  }

  // The upload dialog's Cancel: the remote side is told to stop, and the
  // terminal takes typing again.
  cancel(): void {
    const session = this.session;
    if (session && !session.has_ended()) {
      try {
        session.abort();
      } catch {
        // an abort of a session that is closing may throw; it ends anyway
      }
    }
    this.denier = undefined;
    this.reset();
  }
}

// Offers the files one after the other; a file the receiver skips is
// passed over.
async function sendFiles(session: Session, files: File[], progress: (xfer: Transfer, done?: boolean) => void): Promise<void> {
  let bytesRemaining = files.reduce((sum, f) => sum + f.size, 0);
  for (let i = 0; i < files.length; i++) {
    const file = files[i];
    const xfer = await session.send_offer({
      name: file.name,
      size: file.size,
      mtime: new Date(file.lastModified),
      files_remaining: files.length - i,
      bytes_remaining: bytesRemaining,
    });
    bytesRemaining -= file.size;
    if (!xfer) continue;
    const bytes = new Uint8Array(await file.arrayBuffer());
    for (let offset = xfer.get_offset(); offset < bytes.length; offset += SEND_CHUNK) {
      xfer.send(bytes.subarray(offset, offset + SEND_CHUNK));
      progress(xfer);
    }
    await xfer.end();
    progress(xfer, true);
  }
}
