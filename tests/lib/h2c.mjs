// Raw bytes for upgrades to HTTP/2 in clear text ("h2c"), which no HTTP
// client library sends as a test needs them.
import net from 'node:net';
import { within } from './kobu.mjs';

// Writes raw bytes on a plain connection and resolves with all the server
// sends until it closes: an answer, and anything after it. The connection is
// half-closed after the bytes unless `end` is false (a proxy may take that
// for a client that left, and answer nothing).
export function exchange(port, bytes, { end = true } = {}) {
  const answer = new Promise((resolve) => {
    const chunks = [];
    const sock = net.connect(port, '127.0.0.1', () => (end ? sock.end(bytes) : sock.write(bytes)));
    sock.on('data', (d) => chunks.push(d));
    sock.on('close', () => resolve(Buffer.concat(chunks)));
    sock.on('error', () => {});
  });
  return within(answer, 30000, 'the server to answer and close the connection');
}

// What a client sends after a 101 to h2c, or in place of a request with
// "prior knowledge": the connection preface and an empty SETTINGS frame.
export const H2_PREFACE = Buffer.concat([
  Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'),
  Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0]),
]);

// An upgrade to h2c as curl --http2 asks for it, followed at once by the
// preface, so that a server that switched would answer the request on
// HTTP/2 in the same exchange.
// `connection` is the Connection header's value.
export const h2cUpgrade = (path, { name = 'h2c', connection = 'Upgrade, HTTP2-Settings' } = {}) =>
  Buffer.concat([
    Buffer.from(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: ${connection}\r\n` +
      `Upgrade: ${name}\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n`),
    H2_PREFACE,
  ]);
