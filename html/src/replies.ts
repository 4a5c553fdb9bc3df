// The emulator answers queries in the output it draws (where the cursor
// is, which terminal this is) as if they were typed. Output that the
// session sends again from its history (at a reload, to a member that
// joins or starts over) asked those long ago, and was answered then: its
// answers would reach the command as stray keys (an editor takes them for
// commands), so they are dropped. Typing goes out whatever is being drawn.
import type { IDisposable, Terminal } from '@xterm/xterm';

type Write = (data: string, done: () => void) => void;

export class Replies implements IDisposable {
  // the output the emulator parses now is history; set in the emulator's
  // own order, by empty writes queued where history and live output meet
  private replaying = false;
  // the last output queued is history
  private queued = false;
  // the data the emulator is about to give was typed (keys, a paste, the mouse)
  private typed = false;
  private listener: IDisposable | undefined;

  constructor(terminal: Terminal) {
    // only the emulator's core tells typing from its own answers
    const core = (terminal as any)._core?.coreService;
    this.listener = core?.onUserInput?.(() => (this.typed = true));
  }

  dispose(): void {
    this.listener?.dispose();
  }

  // Whether data the emulator gives goes to the command.
  pass(): boolean {
    const typed = this.typed;
    this.typed = false;
    return typed || !this.replaying;
  }

  // Before output is queued for the emulator: history or live.
  mark(history: boolean, write: Write): void {
    if (history === this.queued) return;
    this.queued = history;
    write('', () => (this.replaying = history));
  }
}
