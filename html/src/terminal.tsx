// The terminal's container and the file chooser that a ZMODEM upload opens.
import { Component } from 'preact';
import { bindAll } from './bind';
import { Modal } from './modal';
import { Xterm, type XtermOptions } from './xterm';

export interface TerminalProps extends XtermOptions {
  id: string;
}

interface TerminalState {
  modal: boolean;
}

export class Terminal extends Component<TerminalProps, TerminalState> {
  private container!: HTMLElement;
  private xterm: Xterm;

  constructor(props: TerminalProps) {
    super(props);
    bindAll(this);
    this.state = { modal: false };
    this.xterm = new Xterm(props, this.showModal);
  }

  // The token request and the WebSocket handshake go out first and run
  // while the emulator is built; the session starts once both are done.
  componentDidMount() {
    this.xterm.connect();
    this.xterm.open(this.container);
  }

  componentWillUnmount() {
    this.xterm.dispose();
  }

  render({ id }: TerminalProps, { modal }: TerminalState) {
    return (
      <div id={id} ref={(c) => {
          this.container = c as HTMLElement;
        }}>
        <Modal show={modal} onClose={this.cancel}>
          <header>Upload files to the server</header>
          <label class="file-label">
            <input onChange={this.sendFile} class="file-input" type="file" multiple />
            <span class="file-cta">Choose files…</span>
          </label>
          <button type="button" class="file-cancel" onClick={this.cancel}>
            Cancel
          </button>
        </Modal>
      </div>
    );
  }

  showModal() {
    this.setState({ modal: true });
  }

  // Closes the dialog and stops the transfer that opened it.
  cancel() {
    this.setState({ modal: false });
    this.xterm.cancelUpload();
  }

  sendFile(event: Event) {
    this.setState({ modal: false });
    const files = (event.target as HTMLInputElement).files;
    if (files && files.length) this.xterm.sendFile(files);
  }
}
