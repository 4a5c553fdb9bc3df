// Output flow control: every `limit` bytes the page asks the emulator to
// report when it has caught up (a checkpoint); too many outstanding
// checkpoints pause the server, and draining them resumes it.

export interface FlowControl {
  limit: number;
  highWater: number;
  lowWater: number;
}

export interface FlowCounters {
  written: number;
  pending: number;
}

export const enum Step {
  Plain,
  Checkpoint,
  CheckpointAndPause,
}

// Counts one write of `length` bytes and says whether it is a checkpoint
// and whether the server must now pause.
export function countWrite(counters: FlowCounters, length: number, flow: FlowControl): Step {
  counters.written += length;
  if (counters.written <= flow.limit) return Step.Plain;
  counters.pending++;
  counters.written = 0;
  return counters.pending > flow.highWater ? Step.CheckpointAndPause : Step.Checkpoint;
}

// Counts one completed checkpoint; true when the server may resume.
export function countCompletion(counters: FlowCounters, flow: FlowControl): boolean {
  counters.pending = Math.max(counters.pending - 1, 0);
  return counters.pending < flow.lowWater;
}

// The page's flow control: it owns its counters for the page's life and
// reaches the server through whatever connection is current.
export class OutputFlow implements FlowCounters {
  written = 0;
  pending = 0;

  constructor(
    private flow: FlowControl,
    private write: (data: string | Uint8Array, done?: () => void) => void,
    private control: { pause(): void; resume(): void },
  ) {}

  // Writes output to the emulator, counting it; drawn is called once the
  // emulator has taken it in.
  push(data: string | Uint8Array, drawn?: () => void): void {
    const step = countWrite(this, data.length, this.flow);
    if (step === Step.Plain) {
      this.write(data, drawn);
      return;
    }
    this.write(data, () => {
      drawn?.();
      if (countCompletion(this, this.flow)) this.control.resume();
    });
    if (step === Step.CheckpointAndPause) this.control.pause();
  }
}
