// Control routes that set up servers, slots, invoices, help-desk replies and
// notifications directly in the model.
import { badRequest, notFound } from './respond.mjs';
import { parseId, reply, requireObjectBody } from './guards.mjs';
import { serverConfigText } from './wireguard.mjs';
import { TUNNEL_OPTION_FIELDS, checkTunnelOptions } from './tunnel-options.mjs';
import { settleInvoice } from './billing.mjs';
import { addMessage, addNotification } from './support-store.mjs';
import { registerPriceControl } from './price-changes.mjs';

const INVOICE_STATUSES = new Set(['paid', 'failed', 'expired', 'cancelled']);

export function registerControlExtras(r) {
  r.post('/__control/servers', addServer);
  r.patch('/__control/servers/:id', patchServer);
  r.get('/__control/servers/:id/wireguard', serverWireguard);
  r.post('/__control/devices', addDevice);
  r.post('/__control/invoices/:id', settle);
  r.post('/__control/support/:thread/reply', supportReply);
  r.post('/__control/support/:thread/close', (ctx) => {
    lookupThread(ctx).status = 'closed';
    return reply(200, { ok: true });
  });
  r.post('/__control/notifications', notify);
  registerPriceControl(r);
}

// Settles a checkout as the payment provider would.
function settle(ctx) {
  const invoice = ctx.model.invoices.get(ctx.params.id);
  if (!invoice) throw notFound('No such invoice');
  const body = requireObjectBody(ctx);
  if (!INVOICE_STATUSES.has(body.status)) throw badRequest('status must be paid, failed, expired or cancelled');
  const changed = settleInvoice(ctx.model, invoice, body.status);
  return reply(200, { invoice_id: invoice.id, status: invoice.status, changed });
}

function lookupThread(ctx) {
  const thread = ctx.model.threads.find((t) => t.id === parseId(ctx.params.thread));
  if (!thread) throw notFound('No such thread');
  return thread;
}

function supportReply(ctx) {
  const thread = lookupThread(ctx);
  const body = requireObjectBody(ctx);
  if (typeof body.message !== 'string' || !body.message) throw badRequest('message is required');
  const entry = addMessage(ctx.model, thread, { message: body.message, direction: 'admin' });
  return reply(201, { id: entry.id, thread_id: thread.id });
}

function notify(ctx) {
  const body = requireObjectBody(ctx);
  const user = lookupAccount(ctx, body.user_id);
  if (typeof body.title !== 'string' || typeof body.message !== 'string') throw badRequest('title and message are required');
  const item = addNotification(ctx.model, user, { title: body.title, message: body.message, type: body.type ?? 'info' });
  return reply(201, item);
}

function lookupAccount(ctx, idValue) {
  const id = parseId(idValue);
  const user = id == null ? null : ctx.model.users.get(id);
  if (!user) throw notFound('No such account');
  return user;
}

function lookupServer(ctx) {
  const server = ctx.model.serverById(parseId(ctx.params.id));
  if (!server) throw notFound('No such server');
  return server;
}

const SERVER_FIELDS = [
  'name', 'display_name', 'location', 'country_code', 'server_type', 'server_category',
  'endpoint_host', 'listen_port', 'endpoint', 'dns', 'rtt_ms', 'is_default', 'customer_visible',
  ...TUNNEL_OPTION_FIELDS,
];

function pickServerFields(body) {
  const fields = {};
  for (const key of Object.keys(body)) {
    if (!SERVER_FIELDS.includes(key) && key !== 'id') throw badRequest(`Unknown server field "${key}"`);
    fields[key] = body[key];
  }
  checkTunnelOptions(fields);
  return fields;
}

function addServer(ctx) {
  const fields = pickServerFields(requireObjectBody(ctx));
  if (fields.id != null && ctx.model.serverById(fields.id)) throw badRequest('server id exists');
  const server = ctx.model.addServer(fields);
  return reply(201, ctx.model.publicServer(server));
}

function patchServer(ctx) {
  const server = lookupServer(ctx);
  const fields = pickServerFields(requireObjectBody(ctx));
  delete fields.id;
  Object.assign(server, fields);
  if ((fields.endpoint_host !== undefined || fields.listen_port !== undefined) && fields.endpoint === undefined) {
    server.endpoint = `${server.endpoint_host}:${server.listen_port}`;
  }
  return reply(200, ctx.model.publicServer(server));
}

// The server's side of its tunnels: keys, port and every slot's peer.
function serverWireguard(ctx) {
  const server = lookupServer(ctx);
  const peers = ctx.model.serverPeers(server);
  return reply(200, {
    server_id: server.id,
    private_key: server.keys.privateKey,
    public_key: server.keys.publicKey,
    listen_port: server.listen_port,
    amnezia: server.server_type === 'amneziawg' ? server.amnezia : null,
    peers: peers.map((p) => ({ public_key: p.publicKey, preshared_key: p.presharedKey, ipv4: p.ipv4 })),
    config_text: serverConfigText(server, peers),
  });
}

// A slot for an account, optionally bound to some installation id.
function addDevice(ctx) {
  const body = requireObjectBody(ctx);
  const user = lookupAccount(ctx, body.user_id);
  if (typeof body.label !== 'string' || !body.label) throw badRequest('label is required');
  const device = ctx.model.addDevice(user, { label: body.label, boundDeviceId: body.bound_device_id ?? null });
  return reply(201, { ...ctx.model.deviceRecord(device, null), bound_device_id: device.bound_device_id });
}
