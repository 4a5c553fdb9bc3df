// The parts of zmodem.js that the page uses.
declare module 'zmodem.js/src/zmodem' {
  type Octets = number[];

  interface FileDetails {
    name: string;
    size: number;
    mtime?: Date;
    files_remaining?: number;
    bytes_remaining?: number;
  }

  interface Transfer {
    get_details(): FileDetails;
    get_offset(): number;
    send(data: Uint8Array | Octets): void;
    end(data?: Uint8Array | Octets): Promise<void>;
  }

  interface Offer extends Transfer {
    on(event: 'input', handler: (payload: Octets) => void): void;
    accept(options?: object): Promise<void>;
    skip(): void;
  }

  interface Session {
    type: 'send' | 'receive';
    on(event: 'session_end', handler: () => void): void;
    on(event: 'offer', handler: (offer: Offer) => void): void;
    start(): void;
    close(): Promise<void>;
    abort(): void;
    aborted(): boolean;
    has_ended(): boolean;
    send_offer(details: FileDetails): Promise<Transfer | undefined>;
  }

  interface Detection {
    confirm(): Session;
    deny(): void;
    is_valid(): boolean;
    get_session_role(): 'send' | 'receive';
  }

  interface SentryOptions {
    to_terminal(octets: Octets): void;
    sender(octets: Octets): void;
    on_retract(): void;
    on_detect(detection: Detection): void;
  }

  class Sentry {
    constructor(options: SentryOptions);
    consume(input: ArrayBuffer | Uint8Array | Octets): void;
    get_confirmed_session(): Session | null;
  }
}
