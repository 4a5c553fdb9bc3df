// Certificates made by the real openssl tool for TLS tests: a CA with a
// server certificate (for localhost and 127.0.0.1) and a client certificate,
// and a second CA with a client certificate of its own.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { join } from 'node:path';
import { tempDir } from './kobu.mjs';

export function makeCertificates() {
  const dir = tempDir('kobu-tls-');
  const path = (name) => join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ca = (name) =>
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=${name}`,
      '-keyout', `${name}.key`, '-out', `${name}.crt`);
  const issue = (name, caName, cn, ext) => {
    openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${cn}`, '-keyout', `${name}.key`, '-out', `${name}.csr`);
    openssl('x509', '-req', '-in', `${name}.csr`, '-CA', `${caName}.crt`, '-CAkey', `${caName}.key`,
      '-CAcreateserial', '-days', '2', '-out', `${name}.crt`, ...(ext ? ['-extfile', ext] : []));
  };
  writeFileSync(path('server.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  ca('ca');
  ca('other-ca');
  issue('server', 'ca', 'localhost', 'server.ext');
  issue('client', 'ca', 'client');
  issue('stranger', 'other-ca', 'stranger');
  const pair = (name) => ({ cert: readFileSync(path(`${name}.crt`)), key: readFileSync(path(`${name}.key`)) });
  return {
    path,
    ca: readFileSync(path('ca.crt')),
    client: pair('client'),
    stranger: pair('stranger'),
    // kobu's options for TLS with this server certificate.
    serverArgs: ['-S', '-C', path('server.crt'), '-K', path('server.key')],
  };
}

// One HTTPS (HTTP/1.1) request on its own connection to 127.0.0.1, trusting
// ca for the name localhost; cert and key make a client certificate.
export function httpsGet(port, { ca, path = '/', headers = {}, cert, key } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: '127.0.0.1', port, path, headers, servername: 'localhost', ca, cert, key, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end();
  });
}
