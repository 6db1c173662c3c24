import { describe, expect, it } from 'vitest';
import { freshCore } from '../test/fakes';

describe('absoluteAssetUrl', () => {
  const cases: Array<[string | null, string | null]> = [
    ['/logo.png', 'https://panel.test/logo.png'],
    ['img/logo.png', 'https://panel.test/img/logo.png'],
    ['https://cdn.test/logo.png', 'https://cdn.test/logo.png'],
    ['http://cdn.test/logo.png', 'http://cdn.test/logo.png'],
    ['', null],
    [null, null],
  ];
  it.each(cases)('%j', async (address, expected) => {
    const { core } = await freshCore();
    expect(core.absoluteAssetUrl(address)).toBe(expected);
  });
});

describe('fetchBranding', () => {
  it('normalises the reply, keeps it and sends no account headers', async () => {
    const { core, fake, storage } = await freshCore();
    await storage.setItem('zvk.token', 'secret');
    fake.reply('GET /api/v1/public/branding', {
      status: 200,
      body: { branding_app_name: 'Acme', branding_customer_app_name: null, branding_support_email: ' help@acme.test ', extra: 1 },
    });
    const info = await core.fetchBranding();
    expect(info).toMatchObject({ app_name: 'Acme', customer_app_name: '', support_email: ' help@acme.test ', logo_url: '' });
    expect(JSON.parse(storage.values.get('zvk.branding')!)).toEqual(info);
    expect(fake.requests[0].headers).toEqual({});
  });

  const failures: Array<[string, { status: number; raw?: string; body?: unknown }]> = [
    ['a 404', { status: 404, raw: 'no' }],
    ['a body that is not JSON', { status: 200, raw: '<html>' }],
    ['a JSON array', { status: 200, body: [] }],
  ];
  it.each(failures)('gives null for %s', async (_name, reply) => {
    const { core, fake } = await freshCore();
    fake.reply('GET /api/v1/public/branding', reply);
    expect(await core.fetchBranding()).toBeNull();
  });

  it('gives null while no origin is set, without a request', async () => {
    const { core, fake } = await freshCore({ origin: null });
    expect(await core.fetchBranding()).toBeNull();
    expect(fake.requests).toHaveLength(0);
  });
});
