// File transfers (ZMODEM, trzsz) for the current connection: once an option
// turns them on, their chunk is loaded and the add-on watches all of that
// connection's output, and goes with it.
import type { Terminal } from '@xterm/xterm';
import { loadChunk } from './chunks';
import type { Connection } from './connection';
import type { Options } from './query';
import type { ZmodemAddon } from './zmodem';

export interface TransfersHost {
  // the server asks for files: the page offers its upload dialog
  openUploadDialog(): void;
  // bytes to the command, as if typed
  send(data: string | Uint8Array): void;
  // text to the emulator, counted like output
  write(data: string | Uint8Array): void;
}

export class Transfers {
  private addon: ZmodemAddon | undefined;
  // the connection the add-on is for, or is being loaded for
  private connection: Connection | undefined;

  constructor(private host: TransfersHost) {}

  // The add-on for this connection's session, when the options ask for it.
  // The promise settles once it is in: output waits for it, so that none of
  // it passes the add-on by.
  start(prefs: Options, connection: Connection, terminal: Terminal): Promise<void> | undefined {
    if (!prefs.enableZmodem && !prefs.enableTrzsz) return undefined;
    this.connection = connection;
    const options = {
      zmodem: !!prefs.enableZmodem,
      trzsz: !!prefs.enableTrzsz,
      windows: !!prefs.isWindows,
      trzszDragInitTimeout: prefs.trzszDragInitTimeout as number | undefined,
      onSend: this.host.openUploadDialog,
      sender: this.host.send,
      writer: this.host.write,
    };
    return loadChunk<{ ZmodemAddon: typeof ZmodemAddon }>('transfer').then(({ ZmodemAddon }) => {
      if (connection !== this.connection) return;
      this.addon = new ZmodemAddon(options);
      terminal.loadAddon(connection.register(this.addon));
    });
  }

  // Output of the current connection; false when no add-on takes it, and
  // the emulator draws it.
  consume(data: ArrayBuffer): boolean {
    if (!this.addon) return false;
    this.addon.consume(data);
    return true;
  }

  // The connection is gone, and its add-on with it.
  closed(): void {
    this.addon = undefined;
    this.connection = undefined;
  }

  sendFile(files: FileList): void {
    this.addon?.sendFile(files);
  }

  cancelUpload(): void {
    this.addon?.cancel();
  }
}
