// The Kubernetes example in contrib/kubernetes, checked as far as a machine
// without a cluster can: every manifest parses, the parts that must agree
// do (the StatefulSet's headless Service, the pod name as the instance, the
// HAProxy servers named and addressed as the pods), HAProxy takes the
// configuration from the ConfigMap, and that configuration routes exactly
// like the recipe the fleet test runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir } from '../lib/kobu.mjs';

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
    if (d.spec?.selector?.matchLabels) {
      assert.ok(containsLabels(d.spec.template.metadata.labels, d.spec.selector.matchLabels), `${d.kind} selects its own pods`);
    }
  }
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

// The lines of a configuration's sections, without comments, blank lines and
// the lines that differ by design (where it listens, which servers).
function routing(text) {
  const sections = {};
  let current = null;
  for (const raw of text.split('\n')) {
    const line = raw.replace(/#.*/, '').trim();
    if (!line) continue;
    if (!/^\s/.test(raw)) sections[(current = line)] = [];
    else if (!/^(server|bind) /.test(line)) sections[current].push(line.replace(/\s+/g, ' '));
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
  const servers = [...text.matchAll(/^\s+server (\S+) (\S+)(.*)$/gm)];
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
  const front = docs.map(([, d]) => d).filter((d) => d.kind === 'Service' && d.spec.selector && containsLabels(labels, d.spec.selector));
  assert.equal(front.length, 1, 'one Service in front of HAProxy');
  assert.deepEqual(front[0].spec.ports.map((p) => p.targetPort), [terminals]);
  assert.deepEqual(haproxy.readinessProbe.httpGet, { path: '/healthz', port: bindIn('frontend health') });
});
