// The Kubernetes example in contrib/kubernetes, checked as far as a machine
// without a cluster can: every manifest parses and is valid against the
// Kubernetes API's own schemas, the parts that must agree do (the
// StatefulSet's headless Service, the pod name as the instance, the HAProxy
// servers named and addressed as the pods), the pods are locked down (no
// root, no token, only the balancer reaches kobu, resources, disruption
// budgets, spread over nodes), HAProxy takes the configuration from the
// ConfigMap, and that configuration routes exactly like the recipe the
// fleet test runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { Kobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { connect } from '../lib/ws.mjs';

const require = createRequire(import.meta.url);

const root = join(dirname(fileURLToPath(import.meta.url)), '../..');
const dir = join(root, 'contrib/kubernetes');
const recipe = join(root, 'contrib/haproxy/kobu.cfg');

// Every document of every manifest, parsed by Debian's PyYAML (the
// strictest parser at hand; a tab or a bad indent fails here).
function loadManifests() {
  const files = readdirSync(dir).filter((f) => f.endsWith('.yaml')).map((f) => join(dir, f));
  const script = 'import json, sys, yaml\n' +
    'print(json.dumps([[f, d] for f in sys.argv[1:] for d in yaml.safe_load_all(open(f)) if d is not None]))';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, ...files], { encoding: 'utf8' }));
}

const docs = loadManifests();
const find = (kind, name) => {
  const found = docs.filter(([, d]) => d.kind === kind && (name === undefined || d.metadata.name === name));
  assert.equal(found.length, 1, `one ${kind} ${name ?? ''} in contrib/kubernetes`);
  return found[0][1];
};
const containsLabels = (labels, selector) => Object.entries(selector).every(([k, v]) => labels?.[k] === v);
const argAfter = (args, name) => args[args.indexOf(name) + 1];

test('every manifest has what the API server requires, in the one namespace', () => {
  assert.ok(docs.length >= 6, `found ${docs.length} documents`);
  const namespace = find('Namespace').metadata.name;
  for (const [file, d] of docs) {
    for (const key of ['apiVersion', 'kind']) assert.ok(d[key], `${file}: ${key}`);
    assert.match(d.metadata?.name ?? '', /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/, `${file}: metadata.name`);
    if (d.kind !== 'Namespace') assert.equal(d.metadata.namespace, namespace, `${file}: ${d.kind} ${d.metadata.name}`);
    if (d.spec?.selector?.matchLabels && d.spec.template) {
      assert.ok(containsLabels(d.spec.template.metadata.labels, d.spec.selector.matchLabels), `${d.kind} selects its own pods`);
    }
  }
});

// The model of a manifest's kind from the kubernetes-models package, whose
// validate() checks it with Ajv against the Kubernetes API's OpenAPI schemas
// that the package carries (no cluster, no network).
function modelOf(doc) {
  const group = doc.apiVersion.includes('/') ? doc.apiVersion : `v1`;
  const module = require(`kubernetes-models/${group === 'v1' ? 'v1' : group}/${doc.kind}`);
  return new module[doc.kind](doc);
}

test('every manifest is valid against the Kubernetes API\'s schemas, which do catch a wrong one', () => {
  for (const [file, d] of docs) {
    assert.doesNotThrow(() => modelOf(d).validate(), `${file}: ${d.kind} ${d.metadata.name}`);
  }
  const sts = structuredClone(find('StatefulSet'));
  sts.spec.replicas = 'three';
  sts.spec.template.spec.securityContext.runAsNonRoot = 'yes';
  assert.throws(() => modelOf(sts).validate(), /replicas must be integer/);
});

test('the pods run as nobody in particular, with no token, no capability, and resources of their own', () => {
  for (const workload of [find('StatefulSet'), find('Deployment', 'kobu-haproxy')]) {
    const pod = workload.spec.template.spec;
    const what = `${workload.kind} ${workload.metadata.name}`;
    assert.equal(pod.automountServiceAccountToken, false, `${what}: no service-account token in the pods`);
    assert.equal(pod.securityContext.runAsNonRoot, true, what);
    assert.ok(pod.securityContext.runAsUser > 0, what);
    for (const c of [...(pod.initContainers ?? []), ...pod.containers]) {
      assert.equal(c.securityContext.allowPrivilegeEscalation, false, `${what} ${c.name}`);
      assert.deepEqual(c.securityContext.capabilities.drop, ['ALL'], `${what} ${c.name}`);
      assert.ok(!c.securityContext.capabilities.add, `${what} ${c.name} adds no capability`);
      assert.ok(c.resources.requests.cpu && c.resources.requests.memory && c.resources.limits.memory, `${what} ${c.name}`);
    }
    // Spread over the nodes, and taken down one at a time.
    const spread = pod.affinity.podAntiAffinity.preferredDuringSchedulingIgnoredDuringExecution[0].podAffinityTerm;
    assert.equal(spread.topologyKey, 'kubernetes.io/hostname', what);
    assert.deepEqual(spread.labelSelector.matchLabels, workload.spec.selector.matchLabels, what);
    const budgets = docs.map(([, d]) => d).filter((d) => d.kind === 'PodDisruptionBudget' &&
      containsLabels(workload.spec.template.metadata.labels, d.spec.selector.matchLabels));
    assert.equal(budgets.length, 1, `${what}: one PodDisruptionBudget`);
    assert.equal(budgets[0].spec.maxUnavailable, 1, what);
  }
});

// Bytes from a Kubernetes quantity ("512Mi", "1Gi").
function bytes(quantity) {
  const [, n, unit] = /^(\d+)(Ki|Mi|Gi)?$/.exec(quantity);
  return Number(n) * { Ki: 1024, Mi: 1024 ** 2, Gi: 1024 ** 3 }[unit ?? ''] || Number(n);
}

test('kobu reads its credentials as its own user, shells never see the secret, and memory is sized from the history budget', () => {
  const sts = find('StatefulSet');
  const pod = sts.spec.template.spec;
  const [kobu] = pod.containers;
  const { args } = kobu;
  const secret = pod.volumes.find((v) => v.secret);
  assert.equal(secret.secret.secretName, 'kobu-credential');
  // A secret volume is root's: the user reads it through fsGroup, and the
  // copy kobu takes is the user's alone.
  assert.equal(secret.secret.defaultMode & 0o040, 0o040, 'the group may read the secret');
  assert.equal(pod.securityContext.fsGroup, pod.securityContext.runAsGroup);
  assert.ok(!kobu.volumeMounts.some((m) => m.name === secret.name), 'the shells\' container does not mount the secret');
  const [copy] = pod.initContainers;
  assert.ok(copy.volumeMounts.some((m) => m.name === secret.name));
  assert.match(copy.command.join(' '), /umask 077 && cp /);
  for (const option of ['--credential-file', '--metrics-credential']) {
    const path = argAfter(args, option);
    const mount = kobu.volumeMounts.find((m) => path.startsWith(`${m.mountPath}/`));
    assert.ok(mount, `${option} ${path} is on a volume`);
    assert.ok(copy.volumeMounts.some((m) => m.name === mount.name && m.mountPath === mount.mountPath), `${option} is the copy`);
    assert.equal(pod.volumes.find((v) => v.name === mount.name).emptyDir?.medium, 'Memory', 'the copy stays in memory');
  }
  assert.equal(kobu.securityContext.readOnlyRootFilesystem, true);

  const budget = Number(argAfter(args, '--history-memory-max'));
  const limit = bytes(kobu.resources.limits.memory);
  assert.ok(budget >= 64 * 1024 ** 2, 'a history budget is given');
  assert.ok(limit >= budget + 256 * 1024 ** 2, `the limit (${limit}) is the budget (${budget}) plus headroom`);
  assert.ok(bytes(kobu.resources.requests.memory) <= limit);
});

test('only the balancer reaches kobu\'s port', () => {
  const sts = find('StatefulSet');
  const port = sts.spec.template.spec.containers[0].ports[0].containerPort;
  const policies = docs.map(([, d]) => d).filter((d) => d.kind === 'NetworkPolicy');
  assert.equal(policies.length, 1);
  const [policy] = policies;
  assert.ok(containsLabels(sts.spec.template.metadata.labels, policy.spec.podSelector.matchLabels), 'it covers the kobu pods');
  assert.deepEqual(policy.spec.policyTypes, ['Ingress']);
  const haproxy = find('Deployment', 'kobu-haproxy').spec.template.metadata.labels;
  assert.equal(policy.spec.ingress.length, 1);
  const [rule] = policy.spec.ingress;
  assert.equal(rule.from.length, 1);
  assert.ok(!rule.from[0].namespaceSelector && !rule.from[0].ipBlock, 'pods of this namespace only');
  assert.ok(containsLabels(haproxy, rule.from[0].podSelector.matchLabels), 'the HAProxy pods');
  assert.ok(!containsLabels(sts.spec.template.metadata.labels, rule.from[0].podSelector.matchLabels), 'not the kobu pods');
  assert.deepEqual(rule.ports, [{ protocol: 'TCP', port }]);
});

test('the StatefulSet names each instance after its pod, reachable through a headless Service', () => {
  const sts = find('StatefulSet');
  const service = find('Service', sts.spec.serviceName);
  assert.equal(service.spec.clusterIP, 'None', 'the StatefulSet\'s Service is headless');
  assert.ok(containsLabels(sts.spec.template.metadata.labels, service.spec.selector), 'the headless Service selects the pods');

  const [kobu] = sts.spec.template.spec.containers;
  const { args } = kobu;
  assert.equal(argAfter(args, '--instance'), '$(POD_NAME)');
  assert.ok(args.includes('--trusted-proxy'), 'the browsers behind the balancer keep their addresses');
  const podName = kobu.env.find((e) => e.name === 'POD_NAME');
  assert.equal(podName?.valueFrom?.fieldRef?.fieldPath, 'metadata.name', 'POD_NAME comes from the downward API');
  assert.ok(Number(argAfter(args, '--detach-timeout')) > 0, 'sessions outlive their connections');

  const port = kobu.ports[0].containerPort;
  assert.deepEqual(service.spec.ports.map((p) => p.targetPort), [port]);
  assert.deepEqual(kobu.readinessProbe.httpGet, { path: '/readyz', port });
  assert.deepEqual(kobu.livenessProbe.httpGet, { path: '/healthz', port });
  const drain = Number(argAfter(args, '--drain-timeout'));
  const close = Number(argAfter(args, '--close-timeout'));
  assert.ok(drain > 0 && close >= 0, 'a drain and a close timeout are given');
  assert.ok(sts.spec.template.spec.terminationGracePeriodSeconds > drain + close, 'the grace period covers drain and close');
});

// The HAProxy configuration in the ConfigMap, and what it is checked against.
function haproxyParts() {
  const deployment = find('Deployment', 'kobu-haproxy');
  const volume = deployment.spec.template.spec.volumes.find((v) => v.configMap);
  const configMap = find('ConfigMap', volume.configMap.name);
  return { deployment, volume, text: configMap.data['haproxy.cfg'] };
}

// The text of one section of a configuration, its heading line included.
function section(text, heading) {
  const m = new RegExp(`^${heading}\\n(?:[ \\t].*\\n|\\n)*`, 'm').exec(text);
  assert.ok(m, heading);
  return m[0];
}

// The lines of a configuration's sections, without comments, blank lines and
// the lines that differ by design (where it listens, which servers, how long
// a stop waits, which the pod's grace period must cover).
function routing(text) {
  const sections = {};
  let current = null;
  for (const raw of text.split('\n')) {
    const line = raw.replace(/#.*/, '').trim();
    if (!line) continue;
    if (!/^\s/.test(raw)) sections[(current = line)] = [];
    else if (!/^(server|bind|hard-stop-after) /.test(line)) sections[current].push(line.replace(/\s+/g, ' '));
  }
  return sections;
}

test('the ConfigMap routes like the recipe and has a server for each pod, by its DNS name', () => {
  const { text } = haproxyParts();
  const ours = routing(text);
  const theirs = routing(readFileSync(recipe, 'utf8'));
  for (const section of ['global', 'defaults', 'frontend terminals', 'backend kobu']) {
    assert.deepEqual(ours[section], theirs[section], `${section} as in contrib/haproxy/kobu.cfg`);
  }

  const sts = find('StatefulSet');
  const ns = sts.metadata.namespace;
  const port = sts.spec.template.spec.containers[0].ports[0].containerPort;
  const servers = [...section(text, 'backend kobu').matchAll(/^\s+server (\S+) (\S+)(.*)$/gm)];
  assert.deepEqual(
    servers.map((m) => [m[1], m[2]]),
    Array.from({ length: sts.spec.replicas }, (_, i) => {
      const pod = `${sts.metadata.name}-${i}`;
      return [pod, `${pod}.${sts.spec.serviceName}.${ns}.svc.cluster.local:${port}`];
    }),
    'one server per pod, named as the pod (its --instance)',
  );
  for (const [, name, , rest] of servers) {
    assert.match(rest, /\bcheck\b/, `${name} is health-checked`);
    assert.match(rest, /\bresolvers kube\b.*\binit-addr none\b/, `${name} is found by DNS and may not exist yet`);
  }
});

test('a scrape through HAProxy reaches the pod it names, or fails: never another pod', () => {
  const { deployment, text } = haproxyParts();
  const serversOf = (heading) => [...section(text, heading).matchAll(/^\s+server (\S+) (\S+)(.*)$/gm)];
  const metrics = serversOf('backend kobu-metrics');
  assert.deepEqual(metrics.map((m) => [m[1], m[2]]), serversOf('backend kobu').map((m) => [m[1], m[2]]), 'the same pods');
  for (const m of metrics) assert.doesNotMatch(m[3], /\bcheck\b/, `${m[1]}: a draining pod is not marked down`);
  const backend = section(text, 'backend kobu-metrics').replace(/#.*/g, '');
  for (const line of ['retries 0', 'option redispatch 0', 'option persist']) assert.match(backend, new RegExp(`^\\s+${line}$`, 'm'), line);
  const names = /url_param\(instance\),url_dec -m str ((?:\S+ ?)+) \}/.exec(backend);
  assert.deepEqual(names?.[1].trim().split(' '), metrics.map((m) => m[1]), 'a name that is no pod is refused');
  const port = Number(/^\s+bind :(\d+)$/m.exec(section(text, 'frontend metrics'))[1]);
  assert.ok(deployment.spec.template.spec.containers[0].ports.some((p) => p.containerPort === port));
  const service = find('Service', 'kobu-metrics');
  assert.deepEqual(service.spec.ports.map((p) => p.targetPort), [port]);
  assert.ok(containsLabels(deployment.spec.template.metadata.labels, service.spec.selector));
});

test('HAProxy accepts the ConfigMap\'s configuration without a warning, and is given it where it reads it', () => {
  const { deployment, volume, text } = haproxyParts();
  const [haproxy] = deployment.spec.template.spec.containers;
  const mount = haproxy.volumeMounts.find((m) => m.name === volume.name);
  assert.equal(mount.mountPath, '/usr/local/etc/haproxy', 'where the haproxy image reads haproxy.cfg');

  const cfg = join(tempDir(), 'haproxy.cfg');
  writeFileSync(cfg, text);
  const check = spawnSync('haproxy', ['-c', '-f', cfg], { encoding: 'utf8' });
  const said = check.stdout + check.stderr;
  assert.equal(check.status, 0, said);
  assert.doesNotMatch(said, /WARNING|ALERT/, said);

  const bindIn = (section) => Number(new RegExp(`^${section}\\n(?:\\s.*\\n)*?\\s+bind :(\\d+)`, 'm').exec(text)[1]);
  const terminals = bindIn('frontend terminals');
  assert.ok(haproxy.ports.some((p) => p.containerPort === terminals), 'the container exposes the port HAProxy serves');
  const labels = deployment.spec.template.metadata.labels;
  const front = docs.map(([, d]) => d).filter((d) => d.kind === 'Service' && d.spec.type === 'LoadBalancer');
  assert.equal(front.length, 1, 'one Service in front of HAProxy');
  assert.ok(containsLabels(labels, front[0].spec.selector));
  assert.deepEqual(front[0].spec.ports.map((p) => p.targetPort), [terminals]);
  assert.deepEqual(haproxy.readinessProbe.httpGet, { path: '/healthz', port: bindIn('frontend health') });

  // The drain: open connections may go on this long after the stop signal,
  // and the kubelet waits at least that long before it kills.
  const drain = /^\s+hard-stop-after (\d+)s$/m.exec(text);
  assert.ok(drain, 'HAProxy bounds its drain');
  assert.ok(deployment.spec.template.spec.terminationGracePeriodSeconds >= Number(drain[1]) + 5, 'the grace period covers the drain');
});

// GET over a UNIX socket: {status, body}.
function getUnix(socketPath, path) {
  return new Promise((resolve, reject) => {
    const req = request({ socketPath, path }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the example\'s HAProxy takes a scrape to the pod it names, draining too, and never to another', async (t) => {
  const { text } = haproxyParts();
  const dir = tempDir();
  // kobu-0 and kobu-1 run here; kobu-2 is a pod that is gone (nothing
  // listens on its port).
  const pods = ['kobu-0', 'kobu-1'].map((name) => new Kobu(['--instance', name, '--metrics', '--drain-timeout', '600', 'cat']));
  t.after(async () => {
    for (const k of pods) if (!k.exited) await k.stop('SIGKILL');
  });
  await Promise.all(pods.map((k) => k.ready()));
  const gone = await new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
  const ports = [...pods.map((k) => k.port), gone];
  let cfg = text.replace(/^resolvers kube\n(?:[ \t].*\n)*/m, '');
  for (const [i, port] of ports.entries()) {
    cfg = cfg.replaceAll(`kobu-${i}.kobu-pods.kobu.svc.cluster.local:7681`, `127.0.0.1:${port}`);
  }
  cfg = cfg.replaceAll(' resolvers kube init-addr none', '').replace(/ check inter 2s/g, ' check inter 200ms');
  cfg = cfg.replace(/^(\s+)bind :(\d+)$/gm, (_, indent, port) => `${indent}bind unix@${join(dir, `${port}.sock`)}`);
  const file = join(dir, 'haproxy.cfg');
  writeFileSync(file, cfg);
  let log = '';
  const haproxy = spawn('haproxy', ['-db', '-f', file], { stdio: ['ignore', 'pipe', 'pipe'] });
  haproxy.stdout.on('data', (d) => (log += d));
  haproxy.stderr.on('data', (d) => (log += d));
  const exited = new Promise((r) => haproxy.on('exit', r));
  t.after(async () => {
    haproxy.kill('SIGKILL');
    await exited;
  });
  const metricsPort = /^\s+bind :(\d+)$/m.exec(section(text, 'frontend metrics'))[1];
  const scrape = (query, path = '/metrics') => getUnix(join(dir, `${metricsPort}.sock`), `${path}${query}`);
  await waitFor(async () => {
    try {
      return (await scrape('?instance=kobu-0')).status === 200;
    } catch {
      return false;
    }
  }, { what: () => `HAProxy to pass a scrape on; its log:\n${log}` });

  // A session on kobu-1 alone tells the two apart.
  const session = await connect(pods[1]);
  session.init();
  await waitFor(async () => /^kobu_sessions_open 1$/m.test((await scrape('?instance=kobu-1')).body), { what: 'kobu-1 counts its session' });
  for (let i = 0; i < 5; i++) assert.match((await scrape('?instance=kobu-0')).body, /^kobu_sessions_open 0$/m);

  // kobu-1 drains (its readiness fails), and is still the one scraped.
  pods[1].proc.kill('SIGTERM');
  await pods[1].waitLog(/send \^C to end the remaining sessions now/);
  const draining = await scrape('?instance=kobu-1');
  assert.equal(draining.status, 200);
  assert.match(draining.body, /^kobu_draining 1$/m);
  assert.match(draining.body, /^kobu_sessions_open 1$/m);

  // A pod that is gone, a name that is no pod, no name, another path: no
  // pod's numbers at all.
  const refusals = [['?instance=kobu-2', '/metrics', 503], ['?instance=kobu-9', '/metrics', 403], ['', '/metrics', 403],
    ['?instance=kobu-0', '/', 403]];
  for (const [query, path, status] of refusals) {
    const r = await scrape(query, path);
    assert.equal(r.status, status, `${path}${query}`);
    assert.doesNotMatch(r.body, /kobu_/);
  }
});
