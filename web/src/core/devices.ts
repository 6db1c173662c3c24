import { KEYS, storage } from './storage';
import { panelJson } from './request';
import { getDeviceId } from './accounts/deviceId';
import { errorMessage } from './errors';

export interface SlotDevice {
  id?: unknown;
  label?: string | null;
  is_bound?: boolean | null;
}

let creating: Promise<SlotDevice | null> | null = null;

export async function labelWithDeviceSuffix(label: string): Promise<string> {
  try {
    const id = await getDeviceId();
    const suffix = id.replace(/[^A-Za-z0-9]/g, '').slice(-4).toUpperCase();
    return suffix ? `${label} ${suffix}` : label;
  } catch {
    return label;
  }
}

export function postDevice(label?: string): Promise<SlotDevice | null> {
  if (creating) return creating;
  const request = (async () => {
    await getDeviceId().catch(() => '');
    const body = { label: await labelWithDeviceSuffix(label ? label : 'Phone') };
    return panelJson<SlotDevice>('/devices', { method: 'POST', body: JSON.stringify(body) });
  })();
  const settled = request.finally(() => {
    if (creating === settled) creating = null;
  });
  creating = settled;
  return settled;
}

export function isDeviceLimitFailure(failure: unknown): boolean {
  const text = errorMessage(failure);
  return text.includes('409') || text.includes('device_limit');
}

export function isCreationRefused(failure: unknown): boolean {
  return errorMessage(failure).includes('400') || isDeviceLimitFailure(failure);
}

export function chooseSlot(devices: unknown, remembered: string | null, useRemembered = true): SlotDevice | null {
  if (!Array.isArray(devices) || devices.length === 0) return null;
  const list = devices as SlotDevice[];
  if (remembered && useRemembered) {
    const match = list.find((d) => String(d.id) === remembered);
    if (match) return match;
  }
  return list.find((d) => d.is_bound !== true) ?? null;
}

async function rememberSlot(id: unknown): Promise<void> {
  const value = String(id);
  await Promise.all([storage.setItem(KEYS.slotId, value), storage.setItem(KEYS.currentDeviceSlotId, value)]);
}

async function forgetSlot(): Promise<void> {
  await Promise.all([storage.removeItem(KEYS.slotId), storage.removeItem(KEYS.currentDeviceSlotId)]);
}

// Makes sure this installation owns a slot on the account; null when none can be had.
export async function ensureDevice(label?: string): Promise<string | number | null> {
  try {
    let refused = false;
    try {
      const created = await postDevice(label);
      if (created && created.id !== undefined && created.id !== null) {
        await rememberSlot(created.id);
        return created.id as string | number;
      }
    } catch (failure) {
      refused = isCreationRefused(failure);
    }
    const devices = await panelJson<SlotDevice[]>('/devices').catch(() => []);
    const remembered = await storage.getItem(KEYS.slotId);
    const chosen = chooseSlot(devices, remembered, !refused);
    if (chosen) {
      await rememberSlot(chosen.id);
      return Number(chosen.id);
    }
    if (refused) await forgetSlot();
    return null;
  } catch {
    return null;
  }
}
