import { describe, expect, it } from 'vitest';
import { buildUserProfile } from './profile';
import { accountReference } from './profile';

describe('buildUserProfile', () => {
  it('names, marks and dates the devices', () => {
    const profile = buildUserProfile(
      { id: 7, email: 'kim@example.com', username: '', full_name: null, auto_public_name: '' },
      { tier: 'pro', expiry_date: '2027-03-05T00:00:00Z' },
      [
        { id: 1, label: 'Desk', servers: [{ enabled: false, last_handshake: '2026-01-02T00:00:00Z' }] },
        { id: '2', label: null, servers: [{ enabled: true, last_handshake: '2026-01-01T00:00:00Z' }, { enabled: true, last_handshake: '2026-02-01T00:00:00Z' }] },
        { id: 3, servers: [{ enabled: true, last_handshake: '' }] },
      ],
      '2',
    );
    expect(Object.keys(profile)).toEqual(['id', 'email', 'name', 'plan', 'renewsAt', 'devices']);
    expect(profile).toMatchObject({ id: '7', name: 'kim', plan: 'pro', renewsAt: '2027-03-05T00:00:00Z' });
    expect(profile.devices).toEqual([
      { id: '1', name: 'Desk', os: 'Windows', current: false, online: false, lastSeen: '2026-01-02T00:00:00Z' },
      { id: '2', name: 'Device 2', os: 'Windows', current: true, online: true, lastSeen: '2026-02-01T00:00:00Z' },
      { id: '3', name: 'Device 3', os: 'Windows', current: false, online: false },
    ]);
  });

  // no subscription is the free plan; one not read (yet) is not known, which is not "no plan"
  it.each([
    ['no subscription', null, 'free'],
    ['a subscription not read', undefined, 'unknown'],
  ])('%s: the plan as known; the full name first', (_name, subscription, plan) => {
    const profile = buildUserProfile({ id: 1, email: 'a@b.c', username: 'ann', full_name: 'Ann Lee', auto_public_name: 'Fox' }, subscription, [], null);
    expect(profile).toEqual({ id: '1', email: 'a@b.c', username: 'ann', name: 'Ann Lee', accountName: 'Fox', plan, devices: [] });
  });

  it('a profile without an id has no account reference', () => {
    const profile = buildUserProfile({ email: 'a@b.c' }, null, [], null);
    expect(profile.id).toBe('');
    expect(accountReference(profile)).toBe('');
  });

  it('builds the account reference', () => {
    expect(accountReference({ id: '41' })).toBe('ZVK-41');
    expect(accountReference(null)).toBe('');
    expect(accountReference({})).toBe('');
  });
});
