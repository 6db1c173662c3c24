import { KEYS, storage } from './storage';
import { currentPanelOrigin } from './origin';
import { panelFetch } from './request';

export interface BrandingInfo {
  app_name: string;
  customer_app_name: string;
  logo_url: string;
  customer_logo_url: string;
  favicon_url: string;
  support_email: string;
  support_url: string;
  footer_text: string;
}

function field(reply: Record<string, unknown>, key: string): string {
  const value = reply[key];
  return value === undefined || value === null ? '' : String(value);
}

export function normaliseBranding(reply: Record<string, unknown>): BrandingInfo {
  return {
    app_name: field(reply, 'branding_app_name'),
    customer_app_name: field(reply, 'branding_customer_app_name'),
    logo_url: field(reply, 'branding_logo_url'),
    customer_logo_url: field(reply, 'branding_customer_logo_url'),
    favicon_url: field(reply, 'branding_favicon_url'),
    support_email: field(reply, 'branding_support_email'),
    support_url: field(reply, 'branding_support_url'),
    footer_text: field(reply, 'branding_footer_text'),
  };
}

export async function fetchBranding(): Promise<BrandingInfo | null> {
  try {
    const response = await panelFetch(`${currentPanelOrigin()}/api/v1/public/branding`);
    if (!response.ok) return null;
    const body = (await response.json()) as unknown;
    if (!body || typeof body !== 'object' || Array.isArray(body)) return null;
    const info = normaliseBranding(body as Record<string, unknown>);
    await storage.setItem(KEYS.branding, JSON.stringify(info)).catch(() => {});
    return info;
  } catch {
    return null;
  }
}

export function absoluteAssetUrl(address: string | null | undefined): string | null {
  if (!address) return null;
  if (address.startsWith('http://') || address.startsWith('https://')) return address;
  const origin = currentPanelOrigin();
  return address.startsWith('/') ? `${origin}${address}` : `${origin}/${address}`;
}
