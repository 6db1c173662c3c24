// Servers, probes, slot switching and tunnel configurations.
import { HttpError, notFound, unprocessable } from '../respond.mjs';
import {
  parseId,
  reply,
  requireLiveSubscription,
  requireObjectBody,
  requireOwnDevice,
  requireSlotForCaller,
  requireUser,
} from '../guards.mjs';
import { clientConfigText } from '../wireguard.mjs';
import { configReply, probeReply } from '../tunnel-options.mjs';

export function registerServerRoutes(router) {
  router.get('/client-portal/servers', listServers);
  router.get('/client-portal/servers/:id/probe', probeServer);
  router.post('/client-portal/devices/:slot/switch-server', switchServer);
  router.get('/client-portal/devices/:slot/config/:server', tunnelConfig);
}

function listServers(ctx) {
  const user = requireUser(ctx);
  requireLiveSubscription(ctx, user);
  const visible = ctx.model.servers.filter((s) => s.customer_visible);
  return reply(200, visible.map((s) => ctx.model.publicServer(s)));
}

function requireServer(ctx, idValue) {
  const id = parseId(idValue);
  const server = id == null ? null : ctx.model.serverById(id);
  if (!server || !server.customer_visible) throw notFound('Server not found');
  return server;
}

async function probeServer(ctx) {
  requireUser(ctx);
  const server = requireServer(ctx, ctx.params.id);
  return probeReply(server);
}

async function switchServer(ctx) {
  const { model } = ctx;
  const user = requireUser(ctx);
  const device = requireOwnDevice(ctx, user, ctx.params.slot);
  const body = requireObjectBody(ctx);
  if (!Number.isSafeInteger(body.server_id)) throw unprocessable('server_id must be an integer');
  requireSlotForCaller(ctx, device);
  requireLiveSubscription(ctx, user);
  const server = requireServer(ctx, body.server_id);
  const now = model.now();
  const cooldownMs = model.config.switchCooldownSeconds * 1000;
  if (cooldownMs > 0 && device.last_switch_ms && now - device.last_switch_ms < cooldownMs) {
    const wait = Math.ceil((cooldownMs - (now - device.last_switch_ms)) / 1000);
    throw new HttpError(429, 'Server switch cooldown, try again shortly', { headers: { 'retry-after': String(wait) } });
  }
  model.peerFor(device, server);
  device.active_server_id = server.id;
  device.last_switch_ms = now;
  device.last_switched_at = new Date(now).toISOString();
  await ctx.panel.serverSide(server);
  return reply(200, model.deviceRecord(device, ctx.callerDeviceId));
}

async function tunnelConfig(ctx) {
  const { model } = ctx;
  const user = requireUser(ctx);
  const device = requireOwnDevice(ctx, user, ctx.params.slot);
  requireSlotForCaller(ctx, device);
  requireLiveSubscription(ctx, user);
  const server = requireServer(ctx, ctx.params.server);
  const peer = model.peerFor(device, server);
  // The server must know the peer before its first handshake arrives.
  await ctx.panel.serverSide(server);
  // A fetched configuration stands in for a tunnel that comes up.
  peer.last_handshake = new Date(model.now()).toISOString();
  return configReply(server, clientConfigText(server, peer));
}
