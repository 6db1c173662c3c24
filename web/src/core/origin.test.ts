import { describe, expect, it } from 'vitest';
import { freshCore } from '../test/fakes';

describe('normaliseOrigin', () => {
  const cases: Array<[string, string | RegExp]> = [
    ['panel.example.com', 'https://panel.example.com'],
    ['  panel.example.com:8443/  ', 'https://panel.example.com:8443'],
    ['HTTPS://Panel.Example.com/client-portal/x?y=1', 'https://panel.example.com'],
    ['https://panel.example.com:443', 'https://panel.example.com'],
    ['http://localhost:47800', 'http://localhost:47800'],
    ['http://127.0.0.1:47800/', 'http://127.0.0.1:47800'],
    ['http://[::1]:8080', 'http://[::1]:8080'],
    ['[2001:db8::1]:8443', 'https://[2001:db8::1]:8443'],
    ['', /^Server address is empty$/],
    ['   ', /^Server address is empty$/],
    ['http://panel.example.com', /^Insecure http:\/\/ address/],
    ['http://10.0.0.1', /^Insecure http:\/\/ address/],
    ['-bad-.example', /^That does not look like a server address/],
    ['panel_under.example', /^That does not look like a server address/],
    ['https://', /^That does not look like a server address/],
    ['ftp://panel.example.com', /^That does not look like a server address/],
  ];

  it.each(cases)('%j', async (input, expected) => {
    const { core } = await freshCore({ origin: null });
    if (typeof expected === 'string') expect(core.normaliseOrigin(input)).toBe(expected);
    else expect(() => core.normaliseOrigin(input)).toThrow(expected);
  });
});

describe('panel origin with a fixed provider', () => {
  it('accepts any spelling of the fixed origin and refuses another', async () => {
    const { core, storage } = await freshCore({ origin: 'https://panel.test' });
    await expect(core.changePanelOrigin('PANEL.TEST/')).resolves.toBeUndefined();
    await expect(core.changePanelOrigin('other.test')).rejects.toThrow('This build has a fixed provider.');
    expect(core.currentPanelOrigin()).toBe('https://panel.test');
    expect(core.currentApiBase()).toBe('https://panel.test/client-portal');
    expect(await core.loadPanelOrigin()).toBe('https://panel.test');
    expect(storage.snapshot()).toEqual({});
  });

  it('without one, keeps a chosen origin in protected storage and ignores an invalid stored one', async () => {
    const { core, storage } = await freshCore({ origin: null });
    expect(core.currentApiBase()).toBe('');
    await core.changePanelOrigin('panel.other.test');
    expect(storage.values.get('zvk.serverOrigin')).toBe('https://panel.other.test');
    storage.values.set('zvk.serverOrigin', 'http://public.example');
    const again = await freshCore({ origin: null, storage });
    expect(await again.core.loadPanelOrigin()).toBeNull();
    expect(again.core.currentPanelOrigin()).toBe('');
  });
});
