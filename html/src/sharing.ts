// This page's side of a shared session: the state the server last gave the
// current connection, whether this page holds the keyboard, the notice a
// member without it gets once when it types, and the strip and Share panel,
// whose chunk comes with the first state.
import type { IDisposable } from '@xterm/xterm';
import { loadChunk } from './chunks';
import { holdsKeyboard, readOnlyNotice, type ShareState } from './share';
import type { ShareHost, ShareView } from './share-view';

export interface SharingHost extends ShareHost {
  // this tab joined someone else's session with a link
  joined(): boolean;
  // the terminal's own box, where the strip and the Share button go
  box(): HTMLElement;
}

export class Sharing implements IDisposable {
  state: ShareState | undefined;
  private view: ShareView | undefined;
  private told = false;

  constructor(private host: SharingHost) {}

  dispose(): void {
    this.view?.dispose();
  }

  // Whether this page types and sizes the terminal: always, unless it is a
  // member of a shared session without the keyboard; a page that joined
  // waits for the server's word.
  get holding(): boolean {
    return this.state ? holdsKeyboard(this.state) : !this.host.joined();
  }

  // The state for this connection, or none once it is gone; false when
  // nothing changed. A member is told again after the keyboard moved.
  take(state: ShareState | undefined): boolean {
    const before = this.state;
    if (!before && !state) return false;
    this.state = state;
    if (before?.keyboard !== state?.keyboard) this.told = false;
    return true;
  }

  // The strip and the panel show the state taken last.
  show(): void {
    const { state } = this;
    if (this.view || !state) {
      this.view?.update(state);
      return;
    }
    loadChunk<{ ShareView: typeof ShareView }>('share').then(({ ShareView }) => {
      this.view ??= new ShareView(this.host.box(), this.host);
      this.view.update(this.state);
    }, () => {
      // not loaded (the chunk's load said why): the next state asks again
    });
  }

  // What the badge says while another member holds the keyboard.
  get readOnly(): string | undefined {
    const { state } = this;
    return state && !holdsKeyboard(state) ? readOnlyNotice(state) : undefined;
  }

  // The notice for a member without the keyboard that types: once for each
  // move of the keyboard.
  notice(): string | undefined {
    if (this.told || !this.state) return undefined;
    this.told = true;
    return readOnlyNotice(this.state);
  }
}
