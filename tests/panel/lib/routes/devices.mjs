// Device slots of an account under /client-portal/devices.
import { HttpError, badRequest } from '../respond.mjs';
import { optionalObjectBody, reply, requireObjectBody, requireOwnDevice, requireUser } from '../guards.mjs';
import { maxDevices } from '../subscription.mjs';

const MAX_LABEL = 64;

export function registerDeviceRoutes(router) {
  router.get('/client-portal/devices', listDevices);
  router.post('/client-portal/devices', createDevice);
  router.delete('/client-portal/devices/:id', deleteDevice);
  router.post('/client-portal/devices/:id/release', releaseDevice);
}

function listDevices(ctx) {
  const user = requireUser(ctx);
  return reply(200, ctx.model.devicesOf(user).map((d) => ctx.model.deviceRecord(d, ctx.callerDeviceId)));
}

// One slot per installation: asking again from the same installation answers
// its existing slot. New slots are bounded by the plan's device limit.
function createDevice(ctx) {
  const { model } = ctx;
  const user = requireUser(ctx);
  const body = requireObjectBody(ctx);
  if (typeof body.label !== 'string' || body.label.trim() === '') throw badRequest('A device label is required');
  if (body.label.length > MAX_LABEL) throw badRequest(`A device label has at most ${MAX_LABEL} characters`);
  const devices = model.devicesOf(user);
  const caller = ctx.callerDeviceId;
  const own = caller ? devices.find((d) => d.bound_device_id === caller) : null;
  if (own) return reply(200, model.deviceRecord(own, caller));
  const limit = maxDevices(user);
  if (devices.length >= limit) {
    throw new HttpError(409, `device_limit: your plan allows ${limit} device${limit === 1 ? '' : 's'}`);
  }
  const device = model.addDevice(user, { label: body.label, boundDeviceId: caller || null });
  return reply(201, model.deviceRecord(device, caller));
}

function deleteDevice(ctx) {
  const user = requireUser(ctx);
  const device = requireOwnDevice(ctx, user, ctx.params.id);
  ctx.model.devices.delete(device.id);
  return reply(200, { status: 'deleted', id: device.id });
}

// Frees a slot from the installation that holds it, from any installation of
// the account; the next installation that uses it takes it over.
function releaseDevice(ctx) {
  const user = requireUser(ctx);
  optionalObjectBody(ctx);
  const device = requireOwnDevice(ctx, user, ctx.params.id);
  device.bound_device_id = null;
  for (const peer of device.peers) peer.last_handshake = null;
  return reply(200, ctx.model.deviceRecord(device, ctx.callerDeviceId));
}
