// Help-desk records as the panel sends them and as the screens use them.
export interface SupportAttachment {
  id: string;
  media_type: 'image/jpeg';
  bytes: number;
  width: number;
  height: number;
}

export interface SupportImageUpload {
  data_base64: string;
}

export interface ThreadMessage {
  id: number;
  text: string;
  fromMe: boolean;
  ts: string;
  attachments: SupportAttachment[];
}

export interface SupportThread {
  id: number;
  subject: string;
  status: string;
  msgs: ThreadMessage[];
}

export const MAX_IMAGE_BYTES = 716_800;
// base64 length of MAX_IMAGE_BYTES
export const MAX_IMAGE_BASE64 = 955_736;
export const ATTACHMENT_ID = /^[0-9a-f]{32}$/;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

export function isImageBase64(text: unknown): text is string {
  return typeof text === 'string' && text.length <= MAX_IMAGE_BASE64 && BASE64.test(text);
}

function wholeIn(value: unknown, min: number, max: number): boolean {
  return typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max;
}

export function sanitiseAttachments(value: unknown): SupportAttachment[] {
  if (!Array.isArray(value)) return [];
  const kept: SupportAttachment[] = [];
  for (const raw of value) {
    if (!raw || typeof raw !== 'object') continue;
    const a = raw as Record<string, unknown>;
    if (typeof a.id !== 'string' || !ATTACHMENT_ID.test(a.id)) continue;
    if (a.media_type !== 'image/jpeg') continue;
    if (!wholeIn(a.bytes, 1, MAX_IMAGE_BYTES) || !wholeIn(a.width, 1, 2048) || !wholeIn(a.height, 1, 2048)) continue;
    kept.push({ id: a.id, media_type: 'image/jpeg', bytes: a.bytes as number, width: a.width as number, height: a.height as number });
  }
  return kept;
}

type Item = Record<string, unknown>;

function messageOf(item: Item): ThreadMessage {
  return {
    id: Number(item.id),
    text: item.message === undefined || item.message === null ? '' : String(item.message),
    fromMe: item.direction !== 'admin',
    ts: item.created_at === undefined || item.created_at === null ? '' : String(item.created_at),
    attachments: sanitiseAttachments(item.attachments),
  };
}

export function normaliseSupportThread(item: Item): SupportThread {
  const replies = Array.isArray(item.replies) ? (item.replies as Item[]) : [];
  return {
    id: Number(item.id),
    subject: item.subject === undefined || item.subject === null ? '' : String(item.subject),
    status: item.status === undefined || item.status === null ? '' : String(item.status),
    msgs: [messageOf(item), ...replies.filter((r) => r && typeof r === 'object').map(messageOf)],
  };
}

// The open "Mobile chat", else any open thread, else the first.
export function chooseThread(threads: Item[]): Item | null {
  if (!threads.length) return null;
  return (
    threads.find((t) => t.status === 'open' && t.subject === 'Mobile chat') ??
    threads.find((t) => t.status === 'open') ??
    threads[0]
  );
}
