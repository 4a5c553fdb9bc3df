// OSC 52: a program puts text on the clipboard, as terminal programs and
// remote hosts do to copy across a connection. Reads are never answered:
// the answer would hand what the user copied last to any output shown
// here (a file, a remote host).
import type { IDisposable, ITerminalAddon, Terminal } from '@xterm/xterm';

export class ClipboardAddon implements ITerminalAddon {
  private handler: IDisposable | undefined;

  activate(terminal: Terminal): void {
    this.handler = terminal.parser.registerOscHandler(52, (data) => {
      // "c;<base64>": the selections (a browser has only the clipboard),
      // then the text; "?" asks for the clipboard back
      const [selections, text] = data.split(';');
      if (text === undefined || text === '?' || !(selections === '' || selections.includes('c'))) return true;
      let decoded = '';
      try {
        decoded = new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));
      } catch {
        // not Base64 of UTF-8 text: the clipboard is cleared, as in xterm
      }
      navigator.clipboard?.writeText(decoded).catch(() => {});
      return true;
    });
  }

  dispose(): void {
    this.handler?.dispose();
  }
}
