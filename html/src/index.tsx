// Entry: a fetch replacement for browsers without one, then the page.
import 'whatwg-fetch';
import { render } from 'preact';
import { App } from './app';

render(<App />, document.body);
