// Files a program prints with the inline-file escape, offered as browser
// downloads: while one arrives a notice under the page's controls shows its
// name and how much has come; then it offers the file with a Save button
// (a download starts only from the user's click, never from output alone),
// or says why it was not taken.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { InlineFileReader } from './inline-file';
import { bytesHuman } from './progress';

// The progress is redrawn after this many more bytes.
const PROGRESS_STEP = 256 * 1024;

const size = (n: number) => (n === 0 ? '0 bytes' : bytesHuman(n));

export class Downloads implements IDisposable {
  private handler: IDisposable | undefined;
  private reader: InlineFileReader | undefined;
  private shownAt = 0;
  private notice = document.createElement('div');
  private url: string | undefined;

  // place: the page's controls, which the notice drops from
  constructor(
    private terminal: Terminal,
    private place: HTMLElement,
  ) {
    this.notice.className = 'kobu-download';
    this.notice.setAttribute('role', 'status');
    this.notice.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') this.dismiss();
    });
    this.attach();
  }

  // Takes the escape before the image add-on does, which would drop every
  // file that is not an inline image: the handler registered last is asked
  // first, so this runs again once that add-on is in.
  attach(): void {
    this.handler?.dispose();
    const parser = (this.terminal as any)._core._inputHandler._parser;
    this.handler = parser.registerOscHandler(1337, {
      start: () => {
        this.reader = new InlineFileReader();
        this.shownAt = 0;
      },
      put: (data: Uint32Array, start: number, end: number) => {
        const { reader } = this;
        if (!reader) return;
        reader.put(data, start, end);
        if (reader.header && !reader.header.inline && reader.received - this.shownAt >= PROGRESS_STEP) {
          this.shownAt = reader.received;
          const of = reader.header.size === undefined ? '' : ` of ${size(reader.header.size)}`;
          this.show(`Receiving ${reader.header.name}: ${size(reader.received)}${of}`);
        }
      },
      end: (success: boolean) => this.ended(success),
    });
  }

  private ended(success: boolean): boolean {
    const result = this.reader?.end(success);
    this.reader = undefined;
    if (!result || result.kind === 'not-mine') return false;
    if (result.kind === 'refused') {
      console.warn(`[kobu] file ${result.name} not offered: ${result.why}`);
      this.show(`${result.name} was not saved: ${result.why}.`, ['Dismiss', this.dismiss]);
      return true;
    }
    const { name, data } = result;
    console.log(`[kobu] file ${name} (${data.length} bytes) offered`);
    this.forgetUrl();
    const url = (this.url = URL.createObjectURL(new Blob([data.buffer as ArrayBuffer], { type: 'application/octet-stream' })));
    const save = () => {
      const a = document.createElement('a');
      a.href = url;
      a.download = name;
      a.click();
      this.dismiss();
    };
    this.show(`${name} (${size(data.length)}) from the terminal`, ['Save', save], ['Dismiss', this.dismiss]);
    (this.notice.querySelector('button') as HTMLButtonElement | null)?.focus({ preventScroll: true });
    return true;
  }

  private show(text: string, ...actions: [string, () => void][]): void {
    const words = document.createElement('span');
    words.textContent = text;
    const buttons = actions.map(([label, action]) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.addEventListener('click', action);
      return b;
    });
    this.notice.replaceChildren(words, ...buttons);
    if (!this.notice.isConnected) this.place.append(this.notice);
  }

  private dismiss = (): void => {
    const focused = this.notice.contains(document.activeElement);
    this.notice.remove();
    // the object URL stays a while, for the download the click started
    const url = this.url;
    this.url = undefined;
    if (url) window.setTimeout(() => URL.revokeObjectURL(url), 60_000);
    if (focused) this.terminal.focus();
  };

  private forgetUrl(): void {
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = undefined;
  }

  dispose(): void {
    this.handler?.dispose();
    this.notice.remove();
    this.forgetUrl();
  }
}
