// kobu behind a real nginx that mounts it under a base path, on a UNIX
// socket, and authenticates users by setting a header: the configuration the
// README recommends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { exchange, h2cUpgrade } from '../lib/h2c.mjs';
import { tempDir, waitFor, within } from '../lib/kobu.mjs';
import { serve, startSession } from '../lib/ws.mjs';

const NGINX = '/usr/sbin/nginx';

// A port that was free a moment ago (nginx needs a fixed one).
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The README's location for kobu on a UNIX socket, with the user header
// set from a test header in place of nginx's own authentication.
const shellLocation = (socket) => `
    location /shell/ {
      proxy_pass http://unix:${socket}:;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_set_header Host $http_host;
      proxy_set_header X-Auth-User $http_x_test_user;
    }`;

// Runs nginx in the foreground with a private configuration whose server
// block holds the given locations; stopped when the test ends.
async function startNginx(t, dir, locations) {
  const port = await freePort();
  const conf = join(dir, 'nginx.conf');
  writeFileSync(conf, `
daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fcgi; uwsgi_temp_path ${dir}/uwsgi; scgi_temp_path ${dir}/scgi;
  server {
    listen 127.0.0.1:${port};
    ${locations}
  }
}
`);
  const nginx = spawn(NGINX, ['-c', conf, '-p', dir], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  nginx.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => nginx.on('exit', resolve));
  t.after(async () => {
    nginx.kill('SIGQUIT');
    await within(exited, 30000, () => `nginx to exit after SIGQUIT; stderr: ${stderr}`);
  });
  await waitFor(
    () =>
      new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => s.end(() => resolve(true)));
        s.on('error', () => resolve(false));
      }),
    { what: () => `nginx to listen; stderr: ${stderr}` },
  );
  return port;
}

function get(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get({ host: '127.0.0.1', port, path, headers }, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
      })
      .on('error', reject);
  });
}

test('behind nginx: base path, UNIX socket and a proxy-set user header', { skip: !existsSync(NGINX) && 'nginx is not installed' }, async (t) => {
  const dir = tempDir('kobu-proxy-');
  const socket = join(dir, 'kobu.sock');
  // The browser knows the proxy by its public name, which nginx passes on in
  // Host: kobu on its socket without a credential answers it when allowed.
  const kobu = await serve(t, ['-i', socket, '-b', '/shell', '-H', 'X-Auth-User', '--allowed-host', 'term.example',
    '-W', 'sh', '-c', 'echo "user=$KOBU_USER"; cat']);
  const port = await startNginx(t, dir, shellLocation(socket));
  const host = `term.example:${port}`;

  const page = await get(port, '/shell/', { host, 'x-test-user': 'alice', 'accept-encoding': 'gzip' });
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-encoding'], 'gzip');
  assert.equal((await get(port, '/shell/token', { host, 'x-test-user': 'alice' })).body, '{"token": ""}');
  // nginx sends an empty header when the user is unknown: kobu refuses.
  assert.equal((await get(port, '/shell/', { host })).status, 407);
  // A name kobu was not given is refused, user or not.
  assert.equal((await get(port, '/shell/', { host: `rebind.evil.example:${port}`, 'x-test-user': 'alice' })).status, 403);

  // A browser's handshake carries the page's origin: the proxy's address.
  const origin = `http://${host}`;
  const session = await startSession(kobu, { url: `ws://127.0.0.1:${port}`, path: '/shell/ws', origin, headers: { host, 'x-test-user': 'alice' } });
  await session.waitOutput('user=alice');
  session.send('0', 'typed through the proxy\n');
  await session.waitOutput(/typed through the proxy[\s\S]*typed through the proxy/);
  await session.close();
  await kobu.waitLog(/WS closed from/);
});

test('behind nginx: an h2c upgrade through a location without authentication opens nothing', { skip: !existsSync(NGINX) && 'nginx is not installed' }, async (t) => {
  // nginx authenticates /shell/ itself; its health probe location passes
  // upgrades on too, as a copied location does. nginx hands the 101 of an
  // h2c upgrade on like a WebSocket's, so kobu must never give one: the
  // HTTP/2 requests after it would bypass nginx and carry any user header.
  const dir = tempDir('kobu-proxy-');
  const socket = join(dir, 'kobu.sock');
  writeFileSync(join(dir, 'htpasswd'), 'alice:{PLAIN}secret\n');
  const kobu = await serve(t, ['-i', socket, '-b', '/shell', '-H', 'X-Auth-User', '-W', 'cat']);
  const port = await startNginx(t, dir, `
    location /shell/ {
      auth_basic "kobu";
      auth_basic_user_file ${dir}/htpasswd;
      proxy_pass http://unix:${socket}:;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_set_header Host $http_host;
      proxy_set_header X-Auth-User $remote_user;
    }
    location = /shell/healthz {
      proxy_pass http://unix:${socket}:;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
    }`);
  assert.equal((await get(port, '/shell/token', { 'x-auth-user': 'alice' })).status, 401);
  assert.equal((await get(port, '/shell/healthz')).status, 200);

  // "close" asks nginx to end the connection after its answer.
  const request = h2cUpgrade('/shell/healthz', { connection: 'Upgrade, HTTP2-Settings, close' });
  const answer = (await exchange(port, request, { end: false })).toString('latin1');
  assert.match(answer, /^HTTP\/1\.1 403 /, JSON.stringify(answer.slice(0, 300)));
  assert.doesNotMatch(answer, / 101 |"token"/);
  await kobu.waitLog(/refuse an upgrade to h2c from /);
});
