import { KEYS, storage } from '../storage';
import { storeToken } from './token';

export async function clearSlotKeys(): Promise<void> {
  await storeToken(null);
  const slotId = await storage.getItem(KEYS.slotId);
  await storage.removeItem(KEYS.slotId);
  await storage.removeItem(KEYS.currentDeviceSlotId);
  await storage.removeItem(KEYS.lastSwitch);
  if (slotId) await storage.removeItem(`${KEYS.lastSwitch}.${slotId}`);
}
