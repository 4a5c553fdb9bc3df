// Output on its way from the connection to the emulator: counted in
// session offsets, held in order while a chunk that an add-on needs comes
// (so that none of it passes the add-on by), taken by a transfer's add-on
// while one is in, and written through flow control; the offset drawn up
// to is the one a saved screen goes with.
import type { OutputFlow } from './flow';
import type { Replies } from './replies';
import type { SessionResume } from './session-resume';
import type { Transfers } from './transfers';

export class Output {
  // output that waits, with the offsets after each payload; undefined when
  // none waits
  private held: [ArrayBuffer, number, boolean][] | undefined;
  private holds = 0;

  constructor(
    private flow: OutputFlow,
    private transfers: Transfers,
    private resume: SessionResume,
    private replies: Pick<Replies, 'mark'>,
  ) {}

  // One OUTPUT payload; its bytes before the live offset are history.
  take(data: ArrayBuffer): void {
    const from = this.resume.received;
    const end = this.resume.count(data.byteLength);
    const history = Math.min(Math.max(this.resume.live - from, 0), data.byteLength);
    if (history > 0) this.queue(history < data.byteLength ? data.slice(0, history) : data, from + history, true);
    if (history < data.byteLength) this.queue(history > 0 ? data.slice(history) : data, end, false);
  }

  private queue(data: ArrayBuffer, end: number, history: boolean): void {
    if (this.held) this.held.push([data, end, history]);
    else this.draw(data, end, history);
  }

  // Holds output until ready settles; held output then goes on in order.
  hold(ready: Promise<unknown>): void {
    const held = (this.held ??= []);
    this.holds++;
    ready
      .catch((e) => console.error('[kobu] add-on not loaded: ', e))
      .finally(() => {
        if (--this.holds > 0) return;
        this.held = undefined;
        for (const [data, end, history] of held) this.draw(data, end, history);
      });
  }

  // A transfer's add-on takes all output while it is in, and writes what
  // is not its own; the rest is drawn once the emulator has taken it in.
  private draw(data: ArrayBuffer, end: number, history: boolean): void {
    if (this.transfers.consume(data)) {
      this.resume.drawn = end;
      return;
    }
    this.replies.mark(history, (marker, done) => this.flow.push(marker, done));
    this.flow.push(new Uint8Array(data), () => {
      this.resume.drawn = end;
    });
  }
}
