// Scripted replies padded to a size: large replies that are still valid JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPanelServer } from './server.mjs';
import { clientFor } from './lib/client.mjs';

let panel;
let call;

before(async () => {
  panel = await startPanelServer({ httpPort: 0, httpsPort: 0 });
  call = clientFor(panel.httpOrigin);
});
after(() => panel.stop());

test('padTo fills the body with trailing blanks up to the size', async () => {
  panel.script({ path: '/client-portal/notifications', status: 200, body: [], padTo: 1000 });
  const reply = await call('/client-portal/notifications');
  assert.equal(reply.status, 200);
  assert.equal(reply.text.length, 1000);
  assert.deepEqual(JSON.parse(reply.text), []);
});

test('padTo out of range is refused', async () => {
  const added = await call('/__control/scripts', { method: 'POST', body: { path: '/x', padTo: -1 } });
  assert.equal(added.status, 400);
});
