// The one running flag of the batch and the preview. Each run holds a ticket: Stop switches
// the holder's ticket off at once, and only the holder's end clears the flag, so a stopped
// run that is still winding down cannot clear the flag of the run started after it. A new
// run waits for its turn: the end of every earlier run and the answer of every Stop.
// Work that must not overlap a run (the helper-program install) asks `runsUnfinished`.
export interface RunTicket {
  readonly active: boolean;
  readonly turn: Promise<void>;
}

interface Ticket extends RunTicket {
  active: boolean;
  ended: boolean;
  finish(): void;
}

const ignore = () => undefined;

// Runs of every gate that have begun and not ended, stopped ones winding down included.
let unfinished = 0;

export function runsUnfinished(): boolean {
  return unfinished > 0;
}

export class RunGate {
  private holder: Ticket | null = null;
  private quiet: Promise<void> = Promise.resolve();

  // Told every change of the flag.
  constructor(private readonly onChange: (running: boolean) => void) {}

  get running(): boolean {
    return this.holder?.active ?? false;
  }

  // null while a run holds the flag.
  begin(): RunTicket | null {
    if (this.running) return null;
    let finish: () => void = ignore;
    const ended = new Promise<void>((resolve) => (finish = resolve));
    const ticket: Ticket = { active: true, ended: false, turn: this.quiet, finish };
    this.quiet = this.quiet.then(() => ended);
    this.holder = ticket;
    unfinished++;
    this.onChange(true);
    return ticket;
  }

  // Whether no run has begun since this one.
  holds(run: RunTicket): boolean {
    return this.holder === run;
  }

  end(run: RunTicket): void {
    const ticket = run as Ticket;
    ticket.finish();
    if (!ticket.ended) {
      ticket.ended = true;
      unfinished--;
    }
    if (this.holder !== ticket) return;
    this.holder = null;
    if (ticket.active) {
      ticket.active = false;
      this.onChange(false);
    }
  }

  // Clears the flag at once, then makes the call that ends the running work.
  async stop(call: () => Promise<unknown>): Promise<void> {
    const ticket = this.holder;
    if (ticket?.active) {
      ticket.active = false;
      this.onChange(false);
    }
    const answered = call();
    this.quiet = this.quiet.then(() => answered.then(ignore, ignore));
    await answered;
  }
}
