import { describe, expect, it } from 'vitest';
import { flavorOfConfig, mapTunnelState, toBridgeStatus } from './vpnBridge';

describe('desktop tunnel bridge', () => {
  const states: Array<[string, string]> = [
    ['connecting', 'connecting'],
    ['reconnecting', 'connecting'],
    ['connected', 'connected'],
    ['disconnecting', 'disconnecting'],
    ['failed', 'error'],
    ['disconnected', 'idle'],
    ['something-new', 'idle'],
  ];
  it.each(states)('%s -> %s', (state, mapped) => {
    expect(mapTunnelState(state)).toBe(mapped);
  });

  it('turns a snapshot into a status without traffic figures', () => {
    expect(toBridgeStatus(null)).toEqual({ state: 'idle', bytesRx: 0, bytesTx: 0 });
    expect(toBridgeStatus({ state: 'connected', active: 'fra', since_unix: 1, last_handshake_unix: 7 })).toEqual({
      state: 'connected',
      bytesRx: 0,
      bytesTx: 0,
      lastHandshakeTs: 7,
    });
  });

  const configs: Array<[string, string]> = [
    ['[Interface]\nPrivateKey = x\nJc = 4\n', 'awg'],
    ['[Interface]\n  H1=123\n', 'awg'],
    ['[Interface]\n# Jc = 4\n', 'wg'],
    ['[Interface]\njc = 4\n', 'wg'],
    ['[Interface]\nJcx = 4\n', 'wg'],
    ['[Interface]\nAddress = 10.0.0.2/32\n', 'wg'],
  ];
  it.each(configs)('flavour of %j is %s', (config, flavor) => {
    expect(flavorOfConfig(config)).toBe(flavor);
  });
});
