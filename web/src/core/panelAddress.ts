import { normaliseOrigin } from './origin';
import { CLIENT_APP } from './request';
import { normaliseBranding, type BrandingInfo } from './branding';

export interface PanelAddressCheck {
  origin: string;
  branding: BrandingInfo;
}

// Checks that an address answers like a panel before it is used; works while no origin is set.
// The time limit covers the whole answer: headers and body.
export async function checkPanelAddress(address: string, timeoutMs = 8000): Promise<PanelAddressCheck> {
  const origin = normaliseOrigin(address);
  const controller = new AbortController();
  const timedOut = () =>
    new Error(`${origin} did not answer within ${Math.round(timeoutMs / 1000)}s — check the address and that the server is online.`);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(timedOut());
    }, timeoutMs);
  });
  deadline.catch(() => {});
  try {
    let response: Response;
    try {
      response = await Promise.race([
        fetch(`${origin}/api/v1/public/branding`, {
          headers: { 'X-Client-App': CLIENT_APP },
          signal: controller.signal,
        }),
        deadline,
      ]);
    } catch {
      if (controller.signal.aborted) throw timedOut();
      throw new Error(
        `Could not reach ${origin} — check the address, the port, and that the server has a valid HTTPS certificate.`,
      );
    }
    if (!response.ok) {
      throw new Error(
        `${origin} answered but does not look like a VPN panel (HTTP ${response.status} on the branding endpoint). Double-check the address.`,
      );
    }
    let body: unknown;
    try {
      body = await Promise.race([response.json(), deadline]);
    } catch {
      if (controller.signal.aborted) throw timedOut();
      body = null;
    }
    if (!body || typeof body !== 'object' || Array.isArray(body)) {
      throw new Error(`${origin} answered with something that is not a VPN panel. Double-check the address.`);
    }
    return { origin, branding: normaliseBranding(body as Record<string, unknown>) };
  } finally {
    clearTimeout(timer);
  }
}
