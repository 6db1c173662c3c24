// The subscription record both clients read, and plan changes.
import { findPlan, TRIAL_PLAN } from './catalog.mjs';
import { DAY_MS } from './model.mjs';
import { isActive } from './guards.mjs';

// One record for both readers: the backend needs id, tier, status,
// max_devices and devices_used; the web page reads the rest. Optional values
// that are unknown are left out rather than sent as null.
export function subscriptionRecord(model, user) {
  const sub = user.subscription;
  const plan = findPlan(sub.tier) || TRIAL_PLAN;
  const now = model.now();
  const expired = sub.status === 'expired' || (sub.expires_at != null && sub.expires_at <= now);
  const status = expired ? 'expired' : sub.status;
  const record = {
    id: sub.id,
    tier: sub.tier,
    tier_name: plan.name,
    name: plan.name,
    status,
    max_devices: plan.max_devices,
    devices_used: model.devicesOf(user).length,
    traffic_used_gb: sub.traffic_used_gb,
    auto_renew: sub.auto_renew,
    auto_renew_source: sub.auto_renew_source,
    auto_renew_duration_days: sub.auto_renew_duration_days,
    needs_plan: sub.tier === 'free',
    is_expired: expired,
    is_active: !expired && status === 'active' && sub.tier !== 'free',
  };
  if (plan.traffic_limit_gb) record.traffic_limit_gb = plan.traffic_limit_gb;
  if (plan.bandwidth_limit_mbps) record.bandwidth_limit_mbps = plan.bandwidth_limit_mbps;
  if (sub.expires_at != null) {
    record.expiry_date = new Date(sub.expires_at).toISOString().replace(/\.\d{3}Z$/, 'Z');
    record.days_remaining = Math.max(0, Math.ceil((sub.expires_at - now) / DAY_MS));
  }
  return record;
}

// A paid period: extends a running plan of the same tier, else starts anew.
export function applyPeriod(model, user, tier, days) {
  const sub = user.subscription;
  const now = model.now();
  const running = sub.tier === tier && isActive(sub, now) && sub.expires_at != null;
  sub.tier = tier;
  sub.status = 'active';
  sub.expires_at = (running ? sub.expires_at : now) + days * DAY_MS;
}

export function maxDevices(user) {
  const plan = findPlan(user.subscription.tier) || TRIAL_PLAN;
  return plan.max_devices;
}
