// The page's one component tree and its constants.
import type { ITerminalOptions, ITheme } from '@xterm/xterm';
import { Component } from 'preact';
import { tokenAddress, wsAddress } from './address';
import type { FlowControl } from './flow';
import { Terminal } from './terminal';
import type { ClientOptions } from './xterm';

const wsUrl = wsAddress(window.location);
const tokenUrl = tokenAddress(window.location);

const clientOptions: ClientOptions = {
  rendererType: 'webgl',
  disableLeaveAlert: false,
  disableResizeOverlay: false,
  enableZmodem: false,
  enableTrzsz: false,
  enableSixel: false,
  isWindows: false,
  unicodeVersion: '11',
  ctrlVPaste: false,
};

const theme: ITheme = {
  foreground: '#d2d2d2',
  background: '#2b2b2b',
  cursor: '#adadad',
  black: '#000000',
  red: '#d81e00',
  green: '#5ea702',
  yellow: '#cfae00',
  blue: '#427ab3',
  magenta: '#89658e',
  cyan: '#00a7aa',
  white: '#dbded8',
  brightBlack: '#686a66',
  brightRed: '#f54235',
  brightGreen: '#99e343',
  brightYellow: '#fdeb61',
  brightBlue: '#84b0d8',
  brightMagenta: '#bc94b7',
  brightCyan: '#37e6e8',
  brightWhite: '#f1f1f0',
};

const termOptions: ITerminalOptions = {
  fontSize: 13,
  fontFamily: 'Consolas,Liberation Mono,Menlo,Courier,monospace',
  theme,
  allowProposedApi: true,
};

const flowControl: FlowControl = {
  limit: 100000,
  highWater: 10,
  lowWater: 4,
};

export class App extends Component {
  render() {
    return (
      <Terminal
        id="terminal-container"
        wsUrl={wsUrl}
        tokenUrl={tokenUrl}
        clientOptions={clientOptions}
        termOptions={termOptions}
        flowControl={flowControl}
      />
    );
  }
}
