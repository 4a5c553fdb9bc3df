// The page's one component tree and its constants.
import { Component } from 'preact';
import { tokenAddress, wsAddress } from './address';
import type { FlowControl } from './flow';
import { CLIENT_DEFAULTS, EMULATOR_DEFAULTS } from './options';
import { TerminalPane } from './terminal-pane';

const wsUrl = wsAddress(window.location);
const tokenUrl = tokenAddress(window.location);

const flowControl: FlowControl = {
  limit: 16384,
  highWater: 8,
  lowWater: 4,
};

export class App extends Component {
  render() {
    return (
      <TerminalPane
        id="terminal-container"
        wsUrl={wsUrl}
        tokenUrl={tokenUrl}
        clientOptions={CLIENT_DEFAULTS}
        termOptions={EMULATOR_DEFAULTS}
        flowControl={flowControl}
      />
    );
  }
}
