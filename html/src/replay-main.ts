// Entry of the recording player: kobu serves it at <base>/replay and the
// recording beside it.
import { startReplay } from './replay';

void startReplay(document.body, `${window.location.pathname}.cast`);
