// The control API under /__control: scripted replies, the request log, reset
// and direct changes to the model for test set-up.
import { randomUUID } from 'node:crypto';
import { Router } from './router.mjs';
import { HttpError, badRequest, notFound } from './respond.mjs';
import { optionalObjectBody, parseId, reply, requireObjectBody } from './guards.mjs';
import { DAY_MS, DEFAULT_CONFIG } from './model.mjs';
import { SEED_ACCOUNTS } from './seed.mjs';
import { findPlan } from './catalog.mjs';
import { subscriptionRecord } from './subscription.mjs';
import { registerControlExtras } from './control-extras.mjs';

export const CONTROL_PREFIX = '/__control';

export function createControlRouter() {
  const r = new Router();
  r.get('/__control/health', (ctx) => reply(200, { ok: true, ...ctx.panel.describe() }));
  r.post('/__control/reset', reset);
  r.get('/__control/scripts', (ctx) => reply(200, { scripts: ctx.panel.scripts.list() }));
  r.post('/__control/scripts', addScripts);
  r.post('/__control/script', addScripts);
  r.delete('/__control/scripts', (ctx) => {
    ctx.panel.scripts.clear();
    return reply(200, { ok: true });
  });
  r.post('/__control/holds/:name/release', async (ctx) => reply(200, { released: await ctx.panel.scripts.release(ctx.params.name) }));
  r.get('/__control/requests', listRequests);
  r.delete('/__control/requests', (ctx) => {
    ctx.panel.log.clear();
    return reply(200, { ok: true, seq: ctx.panel.log.seq });
  });
  r.get('/__control/config', (ctx) => reply(200, ctx.model.config));
  r.put('/__control/config', putConfig);
  r.get('/__control/branding', (ctx) => reply(200, { branding: ctx.model.branding, fail: ctx.model.brandingFailure }));
  r.put('/__control/branding', putBranding);
  r.get('/__control/accounts', (ctx) => reply(200, { seeded: SEED_ACCOUNTS, accounts: [...ctx.model.users.values()].map((u) => accountView(ctx, u)) }));
  r.post('/__control/accounts', createAccount);
  r.get('/__control/accounts/:id', (ctx) => reply(200, accountView(ctx, requireAccount(ctx))));
  r.patch('/__control/accounts/:id', patchAccount);
  r.post('/__control/accounts/:id/revoke-tokens', (ctx) => {
    const user = requireAccount(ctx);
    ctx.model.revokeTokens(user.id);
    return reply(200, { ok: true });
  });
  registerControlExtras(r);
  return r;
}

function reset(ctx) {
  const body = optionalObjectBody(ctx);
  ctx.panel.resetAll({ demo: body.demo });
  return reply(200, { ok: true, ...ctx.panel.describe() });
}

function addScripts(ctx) {
  const body = ctx.body;
  if (ctx.bodyError) throw badRequest('Request body is not valid JSON');
  const specs = Array.isArray(body) ? body : [body];
  const scripts = specs.map((spec) => ctx.panel.scripts.add(spec));
  return reply(201, { scripts });
}

function listRequests(ctx) {
  const q = ctx.query;
  const since = Number(q.get('since') ?? 0);
  const requests = ctx.panel.log.list({
    since,
    method: q.get('method'),
    path: q.get('path'),
    preflights: q.get('preflights') === '1',
  });
  return reply(200, { seq: ctx.panel.log.seq, requests });
}

function putConfig(ctx) {
  const body = requireObjectBody(ctx);
  for (const [key, value] of Object.entries(body)) {
    if (!(key in DEFAULT_CONFIG)) throw badRequest(`Unknown setting "${key}"`);
    if (typeof value !== typeof DEFAULT_CONFIG[key]) throw badRequest(`Setting "${key}" has the wrong type`);
  }
  Object.assign(ctx.model.config, body);
  return reply(200, ctx.model.config);
}

// {branding: {...fields}} replaces fields; {fail: {status, detail}} makes the
// endpoint fail until {fail: null}.
function putBranding(ctx) {
  const body = requireObjectBody(ctx);
  if (body.branding !== undefined) {
    if (body.branding === null || typeof body.branding !== 'object') throw badRequest('branding must be an object');
    if (body.replace) ctx.model.branding = {};
    Object.assign(ctx.model.branding, body.branding);
  }
  if (body.fail !== undefined) {
    if (body.fail === null) ctx.model.brandingFailure = null;
    else {
      const status = body.fail.status ?? 500;
      if (!Number.isInteger(status) || status < 400 || status > 599) throw badRequest('fail.status must be 400..599');
      ctx.model.brandingFailure = { status, detail: body.fail.detail };
    }
  }
  return reply(200, { branding: ctx.model.branding, fail: ctx.model.brandingFailure });
}

function requireAccount(ctx) {
  const id = parseId(ctx.params.id);
  const user = id == null ? null : ctx.model.users.get(id);
  if (!user) throw notFound('No such account');
  return user;
}

// A password account with a chosen plan; answers a session token too, so a
// test can start signed in.
function createAccount(ctx) {
  const body = requireObjectBody(ctx);
  if (body.kind === 'automatic') return createAutomaticAccount(ctx, body);
  if (typeof body.username !== 'string' || !body.username) throw badRequest('username is required');
  if (typeof body.password !== 'string' || !body.password) throw badRequest('password is required');
  if (ctx.model.findByIdentifier(body.username)) throw new HttpError(409, 'username exists');
  if (body.tier !== undefined && !findPlan(body.tier)) throw badRequest('unknown tier');
  const user = ctx.model.createPasswordAccount({
    username: body.username,
    email: body.email ?? '',
    password: body.password,
    full_name: body.full_name ?? '',
    tier: body.tier,
    days: body.days,
    status: body.status,
    balance_minor: body.balance_minor ?? 0,
    locked_seconds: body.locked_seconds ?? 0,
  });
  return reply(201, { ...accountView(ctx, user), ...ctx.model.issueToken(user) });
}

// An automatic account as a bootstrap from another installation would leave
// it, with its secrets, so a test can recover or resume it.
function createAutomaticAccount(ctx, body) {
  if (body.tier !== undefined && !findPlan(body.tier)) throw badRequest('unknown tier');
  const deviceId = typeof body.device_id === 'string' && body.device_id ? body.device_id : `ctl-${randomUUID()}`;
  const { user, deviceKey, recoveryCode } = ctx.model.createAutomaticAccount({ deviceId, platform: body.platform ?? 'windows' });
  if (body.tier !== undefined) user.subscription.tier = body.tier;
  if (body.days !== undefined) {
    user.subscription.expires_at = body.days === null ? null : ctx.model.now() + body.days * DAY_MS;
  }
  return reply(201, {
    ...accountView(ctx, user),
    ...ctx.model.issueToken(user),
    device_key: deviceKey,
    recovery_code: recoveryCode,
  });
}

function patchAccount(ctx) {
  const user = requireAccount(ctx);
  const body = requireObjectBody(ctx);
  const sub = user.subscription;
  if (body.tier !== undefined) {
    if (!findPlan(body.tier)) throw badRequest('unknown tier');
    sub.tier = body.tier;
  }
  if (body.status !== undefined) sub.status = String(body.status);
  if (body.days !== undefined) sub.expires_at = body.days === null ? null : ctx.model.now() + body.days * DAY_MS;
  if (body.auto_renew !== undefined) sub.auto_renew = Boolean(body.auto_renew);
  if (body.balance_minor !== undefined) {
    const delta = body.balance_minor - user.balance.available_minor;
    if (delta !== 0) ctx.model.credit(user, delta, 'adjustment', 'Balance set by test');
  }
  if (body.balance_enabled !== undefined) user.balance.enabled = Boolean(body.balance_enabled);
  if (body.locked_seconds !== undefined) user.locked_until = ctx.model.now() + body.locked_seconds * 1000;
  if (body.password !== undefined) ctx.model.setPassword(user, body.password);
  return reply(200, accountView(ctx, user));
}

function accountView(ctx, user) {
  return {
    user: ctx.model.userRecord(user),
    kind: user.kind,
    platform: user.platform,
    device_id: user.device_id,
    locked_until: user.locked_until ? new Date(user.locked_until).toISOString() : null,
    subscription: subscriptionRecord(ctx.model, user),
    balance: { enabled: user.balance.enabled, available_minor: user.balance.available_minor },
    devices: ctx.model.devicesOf(user).map((d) => ({ ...ctx.model.deviceRecord(d, null), bound_device_id: d.bound_device_id })),
  };
}
