import { panelJson, panelRequest, sessionContext, type SessionContext } from '../request';
import { dropSupportDraft } from './draft';
import {
  ATTACHMENT_ID,
  chooseThread,
  isImageBase64,
  MAX_IMAGE_BYTES,
  normaliseSupportThread,
  type SupportImageUpload,
  type SupportThread,
} from './records';

export const NEW_THREAD_SUBJECT = 'Mobile chat';
const NO_STORE: RequestInit = { cache: 'no-store' };

export async function fetchSupportCapabilities(): Promise<{ images: boolean }> {
  try {
    const context = await sessionContext();
    const reply = await panelJson<Record<string, unknown>>('/support/capabilities', NO_STORE, context);
    return { images: reply?.images === true && reply.max_image_bytes === MAX_IMAGE_BYTES };
  } catch {
    return { images: false };
  }
}

export async function fetchSupportThread(context?: SessionContext): Promise<SupportThread | null> {
  const ctx = context ?? (await sessionContext());
  const list = await panelJson<unknown>('/support/messages', NO_STORE, ctx);
  if (!Array.isArray(list) || list.length === 0) return null;
  const chosen = chooseThread(list.filter((t) => t && typeof t === 'object') as Record<string, unknown>[]);
  return chosen ? normaliseSupportThread(chosen) : null;
}

export const INVALID_SCREENSHOT = 'Screenshot is too large or invalid. Please choose a smaller image.';

export async function postSupportMessage(
  thread: SupportThread | null,
  text: string,
  image?: SupportImageUpload | null,
): Promise<SupportThread> {
  if (image && !isImageBase64(image.data_base64)) throw new Error(INVALID_SCREENSHOT);
  const context = await sessionContext();
  const upload = image ? { image: { data_base64: image.data_base64 } } : {};
  const newThread = !thread || thread.status === 'closed';
  const path = newThread ? '/support/send' : `/support/${thread.id}/reply`;
  const body = newThread ? { subject: NEW_THREAD_SUBJECT, message: text, ...upload } : { message: text, ...upload };
  const response = await panelRequest(path, { method: 'POST', body: JSON.stringify(body) }, context);
  if (response.status !== 204) await response.json();
  const reloaded = await fetchSupportThread(context);
  if (!reloaded) throw new Error('Failed to reload thread after send');
  return reloaded;
}

export async function fetchSupportImage(messageId: number, attachmentId: string): Promise<string> {
  if (!Number.isSafeInteger(messageId) || messageId <= 0 || !ATTACHMENT_ID.test(String(attachmentId))) {
    throw new Error('Invalid screenshot reference');
  }
  const context = await sessionContext();
  const reply = await panelJson<Record<string, unknown>>(
    `/support/images/${messageId}/${attachmentId}`,
    NO_STORE,
    context,
  );
  if (reply?.media_type !== 'image/jpeg' || !isImageBase64(reply.data_base64)) {
    throw new Error('Invalid screenshot response');
  }
  return `data:image/jpeg;base64,${reply.data_base64}`;
}

// For pages that are never shown: the flat message shape of the backend's commands.
let cachedThread: SupportThread | null = null;
let cacheLoaded = false;

export async function readSupportMessages(): Promise<
  Array<{ id: number; text: string; from_support: boolean; created_at: string }>
> {
  const thread = await fetchSupportThread();
  return (thread?.msgs ?? []).map((m) => ({ id: m.id, text: m.text, from_support: !m.fromMe, created_at: m.ts }));
}

export async function sendSupportText(text: string): Promise<SupportThread> {
  if (!cacheLoaded) {
    cachedThread = await fetchSupportThread();
    cacheLoaded = true;
  }
  cachedThread = await postSupportMessage(cachedThread, text);
  return cachedThread;
}

export function forgetSupportThread(): void {
  cachedThread = null;
  cacheLoaded = false;
  dropSupportDraft();
}

export async function fetchNotifications(): Promise<unknown[]> {
  try {
    const list = await panelJson<unknown>('/notifications');
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

export async function postNotificationRead(id: unknown): Promise<void> {
  try {
    await panelRequest(`/notifications/${id}/read`, { method: 'POST' });
  } catch {
    // marking read is best effort
  }
}

export async function postAllNotificationsRead(): Promise<void> {
  const items = await fetchNotifications();
  await Promise.all(items.map((item) => postNotificationRead((item as { id?: unknown } | null)?.id)));
}
