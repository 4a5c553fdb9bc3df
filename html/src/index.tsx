// Entry: a fetch replacement for browsers without one, then the page.
import 'whatwg-fetch';
import { render } from 'preact';
import { App } from './app';

// The page starts right after the bundle's top level has returned, not from
// inside it. Under a debugger (DevTools, a test driver) the page's first
// fetch makes the browser look up where in the source every function on the
// stack is, and with the bundle's top level on the stack that meant parsing
// the whole bundle a second time: 50 to 90 ms before the first prompt here.
queueMicrotask(() => render(<App />, document.body));
