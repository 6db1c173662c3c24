// The connect road's knobs of the stand-in panel: the proxy in the listing, slow and failing
// probes, and the configuration's reply forms.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPanelServer } from './server.mjs';
import { clientFor } from './lib/client.mjs';

let panel;
let call;
let token;
const DEVICE = '6f1c2d3e-4a5b-4c6d-8e7f-001122334455';

before(async () => {
  panel = await startPanelServer({ httpPort: 0, httpsPort: 0 });
  call = clientFor(panel.httpOrigin);
});
after(() => panel.stop());
beforeEach(async () => {
  panel.reset();
  const res = await call('/client-portal/auth/login', { method: 'POST', body: { email: 'demo', password: 'demo-password-1' } });
  token = res.json.access_token;
});

const authed = () => ({ Authorization: `Bearer ${token}`, 'X-Device-Id': DEVICE });
const patchServer = (id, fields) => call(`/__control/servers/${id}`, { method: 'PATCH', body: fields });

async function slot() {
  const res = await call('/client-portal/devices', { method: 'POST', headers: authed(), body: { label: 'Windows 4455' } });
  return res.json.id;
}

describe('servers and probes', () => {
  test('the listing has both tunnel types and one proxy', async () => {
    const res = await call('/client-portal/servers', { headers: authed() });
    assert.deepEqual(
      res.json.map((s) => [s.server_type, s.server_category]),
      [['wireguard', 'vpn'], ['amneziawg', 'vpn'], ['wireguard', 'vpn'], ['wireguard', 'proxy']],
    );
  });

  test('a probe waits its delay; a failing probe answers 503', async () => {
    assert.equal((await patchServer(1, { probe_delay_ms: 300, rtt_ms: 12 })).status, 200);
    const started = Date.now();
    const slow = await call('/client-portal/servers/1/probe', { headers: authed() });
    assert.ok(Date.now() - started >= 280, 'the probe waited');
    assert.equal(slow.json.rtt_ms, 12);
    await patchServer(2, { probe_fails: true });
    assert.equal((await call('/client-portal/servers/2/probe', { headers: authed() })).status, 503);
  });

  test('bad knob values are refused', async () => {
    for (const fields of [{ probe_delay_ms: -1 }, { probe_fails: 'yes' }, { config_form: 'xml' }]) {
      assert.equal((await patchServer(1, fields)).status, 400, JSON.stringify(fields));
    }
  });
});

describe('configuration forms', () => {
  const cases = [
    { form: 'json', server: 1, read: (r) => r.json.config_text, type: /json/ },
    { form: 'config', server: 1, read: (r) => r.json.config, type: /json/ },
    { form: 'plain', server: 2, read: (r) => r.text, type: /text\/plain/ },
  ];
  for (const c of cases) {
    test(`${c.form} form`, async () => {
      await patchServer(c.server, { config_form: c.form });
      const id = await slot();
      const res = await call(`/client-portal/devices/${id}/config/${c.server}`, { headers: authed() });
      assert.equal(res.status, 200);
      assert.match(res.headers['content-type'], c.type);
      const text = c.read(res);
      assert.match(text, /^\[Interface\]\nPrivateKey = /);
      assert.match(text, /^DNS = 10\.70\.\d+\.1$/m);
      assert.equal(/^Jc = \d+$/m.test(text), c.server === 2, 'AmneziaWG keys only for the AmneziaWG server');
    });
  }

  test('an empty dns leaves the DNS line out', async () => {
    await patchServer(1, { dns: '' });
    const id = await slot();
    const res = await call(`/client-portal/devices/${id}/config/1`, { headers: authed() });
    assert.doesNotMatch(res.json.config_text, /DNS/);
  });
});
