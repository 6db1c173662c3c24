import { KEYS, storage } from './storage';
import { panelJson } from './request';
import { getDeviceId } from './accounts/deviceId';
import { DeviceLimitError, httpBodyOf, httpStatusOf, NoDeviceSlotError } from './errors';
import { PANEL_CALL_LIMIT_MS, withTimeLimit } from './timeLimit';

// This is a desktop program: its slots are labelled after the platform.
export const SLOT_LABEL = 'Windows';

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
    const body = { label: await labelWithDeviceSuffix(label ? label : SLOT_LABEL) };
    return withTimeLimit('Creating the device', PANEL_CALL_LIMIT_MS, (signal) =>
      panelJson<SlotDevice>('/devices', { method: 'POST', body: JSON.stringify(body), signal }),
    );
  })();
  const settled = request.finally(() => {
    if (creating === settled) creating = null;
  });
  creating = settled;
  return settled;
}

// Judged by the reply's status (and the panel's own word in its body), never by path or texts.
export function isDeviceLimitFailure(failure: unknown): boolean {
  const status = httpStatusOf(failure);
  if (status === 409) return true;
  return status !== null && httpBodyOf(failure).includes('device_limit');
}

export function isCreationRefused(failure: unknown): boolean {
  return httpStatusOf(failure) === 400 || isDeviceLimitFailure(failure);
}

export interface SlotDevice {
  id?: unknown;
  label?: string | null;
  is_bound?: boolean | null;
}

// The remembered slot is taken by id whatever the panel says of it, so that a slot bound elsewhere
// leads to the release offer; otherwise the panel's `is_bound` (bound to another installation)
// tells which slots are free.
export function chooseSlot(devices: unknown, remembered: string | null, useRemembered = true): SlotDevice | null {
  if (!Array.isArray(devices) || devices.length === 0) return null;
  const list = devices as SlotDevice[];
  if (remembered && useRemembered) {
    const own = list.find((d) => String(d.id) === remembered);
    if (own) return own;
  }
  return list.find((d) => d.is_bound !== true) ?? null;
}

type DeviceListing = { devices: SlotDevice[] | null } | { devices: []; failure: unknown };

function readDevices(): Promise<DeviceListing> {
  return withTimeLimit('The device list', PANEL_CALL_LIMIT_MS, (signal) =>
    panelJson<SlotDevice[]>('/devices', { signal }),
  ).then(
    (devices) => ({ devices }),
    (failure: unknown) => ({ devices: [], failure }),
  );
}

async function rememberSlot(id: unknown): Promise<void> {
  const value = String(id);
  await Promise.all([storage.setItem(KEYS.slotId, value), storage.setItem(KEYS.currentDeviceSlotId, value)]);
}

async function forgetSlot(): Promise<void> {
  await Promise.all([storage.removeItem(KEYS.slotId), storage.removeItem(KEYS.currentDeviceSlotId)]);
}

// What making sure of a slot found. "none": the panel answered and gave no slot (creation
// refused or empty, nothing free listed). "failed": a read that decides got no answer or an
// error status (or the slot could not be stored), so nothing is known about the account's slots.
export type SlotOutcome =
  | { kind: 'slot'; id: string | number }
  | { kind: 'none' }
  | { kind: 'failed'; failure: unknown };

export async function ensureDeviceSlot(label?: string): Promise<SlotOutcome> {
  try {
    let refused = false;
    let creationFailed: { failure: unknown } | null = null;
    try {
      const created = await postDevice(label);
      if (created && created.id !== undefined && created.id !== null) {
        await rememberSlot(created.id);
        return { kind: 'slot', id: created.id as string | number };
      }
    } catch (failure) {
      refused = isCreationRefused(failure);
      if (!refused) creationFailed = { failure };
    }
    const listing = await readDevices();
    const remembered = await storage.getItem(KEYS.slotId);
    const chosen = chooseSlot(listing.devices, remembered, !refused);
    if (chosen) {
      await rememberSlot(chosen.id);
      return { kind: 'slot', id: Number(chosen.id) };
    }
    if (refused) await forgetSlot();
    if (creationFailed) return { kind: 'failed', failure: creationFailed.failure };
    if ('failure' in listing) return { kind: 'failed', failure: listing.failure };
    return { kind: 'none' };
  } catch (failure) {
    return { kind: 'failed', failure };
  }
}

// Makes sure this installation owns a slot on the account; null when none can be had.
export async function ensureDevice(label?: string): Promise<string | number | null> {
  const outcome = await ensureDeviceSlot(label);
  return outcome.kind === 'slot' ? outcome.id : null;
}

// The slot for a configuration fetch: this installation's own, created or chosen. The device
// limit and "no slot" are said only when the panel answered both the list and the creation;
// otherwise the failure itself is thrown, as it says nothing about the account's slots. An
// aborted `signal` (the connect was given up) sends no creation after the list.
export async function resolveSlot(signal?: AbortSignal): Promise<string | number> {
  const remembered = await storage.getItem(KEYS.slotId);
  const listing = await readDevices();
  if (signal?.aborted) throw signal.reason;
  let limited = false;
  let creationFailed: { failure: unknown } | null = null;
  try {
    const created = await postDevice();
    if (created && created.id !== undefined && created.id !== null) {
      await rememberSlot(created.id);
      return created.id as string | number;
    }
  } catch (failure) {
    limited = isDeviceLimitFailure(failure);
    if (!isCreationRefused(failure)) creationFailed = { failure };
  }
  const chosen = chooseSlot(listing.devices, remembered, !limited);
  if (chosen) {
    await rememberSlot(chosen.id);
    return Number(chosen.id);
  }
  if (creationFailed) throw creationFailed.failure;
  if ('failure' in listing) throw listing.failure;
  if (limited) {
    await forgetSlot();
    throw new DeviceLimitError();
  }
  throw new NoDeviceSlotError();
}

export async function removeDevice(id: number | string): Promise<void> {
  const key = String(id);
  await panelJson(`/devices/${encodeURIComponent(key)}`, { method: 'DELETE' });
  const [slot, current] = await Promise.all([
    storage.getItem(KEYS.slotId),
    storage.getItem(KEYS.currentDeviceSlotId),
  ]);
  if (slot === key) await storage.removeItem(KEYS.slotId);
  if (current === key) await storage.removeItem(KEYS.currentDeviceSlotId);
  await storage.removeItem(`${KEYS.lastSwitch}.${key}`);
}

export async function releaseDevice(id: number | string): Promise<void> {
  await panelJson(`/devices/${encodeURIComponent(String(id))}/release`, { method: 'POST', body: '{}' });
}
