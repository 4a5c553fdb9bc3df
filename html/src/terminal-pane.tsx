// The page's pane for the emulator: its container, and the file chooser
// that an upload the server asks for opens.
import { Component } from 'preact';
import { bindAll } from './bind';
import { Modal } from './modal';
import { Xterm, type XtermOptions } from './xterm';

export interface TerminalPaneProps extends XtermOptions {
  id: string;
}

interface TerminalPaneState {
  modal: boolean;
}

export class TerminalPane extends Component<TerminalPaneProps, TerminalPaneState> {
  private container!: HTMLElement;
  private xterm: Xterm;

  constructor(props: TerminalPaneProps) {
    super(props);
    bindAll(this);
    this.state = { modal: false };
    this.xterm = new Xterm(props, this.openUploadDialog);
  }

  // The token request and the WebSocket handshake go out first and run
  // while the emulator is built; the session starts once both are done.
  componentDidMount() {
    this.xterm.start();
    this.xterm.open(this.container);
  }

  componentWillUnmount() {
    this.xterm.dispose();
  }

  render({ id }: TerminalPaneProps, { modal }: TerminalPaneState) {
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

  // The server asks for files: the dialog offers the chooser.
  openUploadDialog() {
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
