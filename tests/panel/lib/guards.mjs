// Checks shared by the account routes: bearer token, slot ownership, body fields.
import { HttpError, notFound, unprocessable } from './respond.mjs';

export function reply(status, body, headers = {}) {
  return { status, body, headers };
}

export function bearerToken(headers) {
  const value = headers.authorization;
  if (typeof value !== 'string') return '';
  const match = /^Bearer\s+(.+)$/i.exec(value.trim());
  return match ? match[1].trim() : '';
}

export function requireUser(ctx) {
  const token = bearerToken(ctx.headers);
  if (!token) throw new HttpError(401, 'Not authenticated', { headers: { 'www-authenticate': 'Bearer' } });
  const user = ctx.model.userForToken(token);
  if (!user) throw new HttpError(401, 'Session expired or invalid', { headers: { 'www-authenticate': 'Bearer' } });
  return user;
}

// The slot of the signed-in account named by an id in the path.
export function requireOwnDevice(ctx, user, idText) {
  const id = parseId(idText);
  const device = id == null ? null : ctx.model.devices.get(id);
  if (!device || device.user_id !== user.id) throw notFound('Device not found');
  return device;
}

// A slot used by another installation may not be used from this one. The
// body carries both forms the two clients look for: the web page reads the
// `detail` object, the backend looks for the lower-case word anywhere.
export function requireSlotForCaller(ctx, device) {
  const caller = ctx.callerDeviceId;
  if (device.bound_device_id == null) {
    if (caller) device.bound_device_id = caller;
    return;
  }
  if (device.bound_device_id === caller) return;
  throw deviceNotAuthorized(device);
}

export function deviceNotAuthorized(device) {
  return new HttpError(403, 'device_not_authorized', {
    body: {
      detail: {
        code: 'DEVICE_NOT_AUTHORIZED',
        slot_label: device.label,
        slot_id: device.id,
        message: `This installation is not authorised for the slot "${device.label}". Release it from the device that uses it first.`,
      },
      error: 'device_not_authorized',
    },
  });
}

export function parseId(text) {
  if (typeof text === 'number' && Number.isSafeInteger(text)) return text;
  if (typeof text !== 'string' || !/^-?\d{1,15}$/.test(text)) return null;
  return Number(text);
}

export function requireObjectBody(ctx) {
  if (ctx.bodyError) throw new HttpError(400, 'Request body is not valid JSON');
  const body = ctx.body;
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw unprocessable('Request body must be a JSON object');
  }
  return body;
}

export function optionalObjectBody(ctx) {
  if (ctx.body === undefined && !ctx.bodyError) return {};
  return requireObjectBody(ctx);
}

export function requireString(body, key, { allowEmpty = false } = {}) {
  const value = body[key];
  if (typeof value !== 'string') throw unprocessable(`Field "${key}" must be a string`);
  if (!allowEmpty && value.trim() === '') throw unprocessable(`Field "${key}" is required`);
  return value;
}

export function isActive(sub, now) {
  return sub.status === 'active' && !(sub.expires_at != null && sub.expires_at <= now);
}

// Serving VPN access needs a plan that has not run out.
export function requireLiveSubscription(ctx, user) {
  const sub = user.subscription;
  if (!isActive(sub, ctx.model.now())) {
    throw new HttpError(403, 'Your VPN service has expired. Renew your plan to reconnect.');
  }
}
