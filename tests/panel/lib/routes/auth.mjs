// Sign-in, registration and automatic accounts under /client-portal/auth.
import { HttpError, badRequest, unprocessable } from '../respond.mjs';
import { reply, requireObjectBody, requireUser } from '../guards.mjs';
import { sameDigest, normaliseRecoveryCode, verifyPassword } from '../secrets.mjs';
import { welcomeNewAccount } from '../seed.mjs';

const USERNAME = /^[A-Za-z0-9_.-]{3,32}$/;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const MIN_DEVICE_ID = 16;

export function registerAuthRoutes(router) {
  router.post('/client-portal/auth/login', login);
  router.get('/client-portal/auth/me', (ctx) => reply(200, ctx.model.userRecord(requireUser(ctx))));
  router.post('/client-portal/auth/register', register);
  router.post('/client-portal/auth/auto/bootstrap', bootstrap);
  router.post('/client-portal/auth/auto/resume', resume);
  router.post('/client-portal/auth/auto/recover', recover);
}

function sessionReply(model, user, status = 200, extra = {}) {
  return reply(status, { ...model.issueToken(user), ...extra, user: model.userRecord(user) });
}

function login(ctx) {
  const { model } = ctx;
  const body = requireObjectBody(ctx);
  const identifier = typeof body.identifier === 'string' && body.identifier.trim() ? body.identifier : body.email;
  if (typeof identifier !== 'string' || identifier.trim() === '' || typeof body.password !== 'string' || body.password === '') {
    throw badRequest('Identifier and password are required');
  }
  const user = model.findByIdentifier(identifier);
  const now = model.now();
  if (user && user.locked_until > now) throw locked(user, now);
  if (!user || !verifyPassword(body.password, user.password_hash)) {
    if (user) {
      user.failed_logins += 1;
      if (user.failed_logins >= model.config.lockAfterFailures) {
        user.locked_until = now + model.config.lockSeconds * 1000;
        user.failed_logins = 0;
      }
    }
    throw new HttpError(401, 'Invalid credentials');
  }
  user.failed_logins = 0;
  return sessionReply(model, user);
}

function locked(user, now) {
  const seconds = Math.max(1, Math.ceil((user.locked_until - now) / 1000));
  return new HttpError(423, 'Account locked after too many failed sign-ins. Try again later.', {
    headers: { 'retry-after': String(seconds) },
  });
}

function register(ctx) {
  const { model } = ctx;
  const body = requireObjectBody(ctx);
  const username = typeof body.username === 'string' ? body.username.trim() : '';
  const email = typeof body.email === 'string' ? body.email.trim() : '';
  const fullName = typeof body.full_name === 'string' ? body.full_name.trim() : '';
  if (!USERNAME.test(username)) {
    throw unprocessable('Username must be 3 to 32 letters, digits, dots, hyphens or underscores');
  }
  if (typeof body.password !== 'string' || body.password.length < 8) {
    throw unprocessable('Password must be at least 8 characters');
  }
  if (email && !EMAIL.test(email)) throw unprocessable('Email address is not valid');
  if (model.findByIdentifier(username)) throw badRequest('Username is already taken');
  if (email && model.findByIdentifier(email)) throw badRequest('Email is already registered');
  const user = model.createPasswordAccount({ username, email, password: body.password, full_name: fullName });
  welcomeNewAccount(model, user);
  return sessionReply(model, user, 201);
}

function requireDeviceId(body) {
  const deviceId = body.device_id;
  if (typeof deviceId !== 'string' || deviceId.trim().length < MIN_DEVICE_ID) {
    throw unprocessable('device_id must be a string of at least 16 characters');
  }
  return deviceId.trim();
}

function bootstrap(ctx) {
  const { model } = ctx;
  const body = requireObjectBody(ctx);
  const deviceId = requireDeviceId(body);
  const platform = String(ctx.headers['x-client-platform'] || 'unknown');
  const { user, deviceKey, recoveryCode } = model.createAutomaticAccount({ deviceId, platform });
  welcomeNewAccount(model, user);
  return sessionReply(model, user, 201, { device_key: deviceKey, recovery_code: recoveryCode });
}

function resume(ctx) {
  const { model } = ctx;
  const body = requireObjectBody(ctx);
  const deviceId = requireDeviceId(body);
  const user = model.findByDeviceKey(ctx.headers['x-app-device-key']);
  if (!user) throw new HttpError(401, 'Unknown device key');
  if (user.device_id !== deviceId) {
    throw new HttpError(403, 'This device key belongs to another installation');
  }
  return sessionReply(model, user);
}

function recover(ctx) {
  const { model } = ctx;
  const body = requireObjectBody(ctx);
  const deviceId = requireDeviceId(body);
  const code = normaliseRecoveryCode(body.recovery_code);
  const now = model.now();
  const attempts = (model.recoverAttempts.get(deviceId) || []).filter((t) => t > now - 60_000);
  if (attempts.length >= model.config.recoverAttemptsPerMinute) {
    throw new HttpError(429, 'Too many recovery attempts', { headers: { 'retry-after': '60' } });
  }
  const user = code ? model.findByRecoveryCode(code) : null;
  if (!user || !sameDigest(code, user.recovery_code_digest)) {
    attempts.push(now);
    model.recoverAttempts.set(deviceId, attempts);
    throw badRequest('Recovery code was not accepted');
  }
  model.recoverAttempts.delete(deviceId);
  const { deviceKey, recoveryCode } = model.rebindAutomaticAccount(user, deviceId);
  return sessionReply(model, user, 200, { device_key: deviceKey, recovery_code: recoveryCode });
}
