export class DeviceNotAuthorizedError extends Error {
  readonly slotLabel: string;
  readonly detail?: string;
  readonly slotId: number | null;

  constructor(slotLabel: string, detail?: string, slotId: number | null = null) {
    super(detail ? detail : 'This device is not registered to your subscription');
    this.name = 'DeviceNotAuthorizedError';
    this.slotLabel = slotLabel;
    this.detail = detail;
    this.slotId = slotId;
  }
}

// A non-2xx reply of the panel; the message keeps the request layer's text
// ("HTTP <status> on <path>" and the start of the body), the status is for classifying.
export class PanelHttpError extends Error {
  readonly status: number;
  readonly path: string;
  readonly body: string;

  constructor(status: number, path: string, body: string, message: string) {
    super(message);
    this.name = 'PanelHttpError';
    this.status = status;
    this.path = path;
    this.body = body;
  }
}

// The HTTP status behind a failure of the request layer, else null.
export function httpStatusOf(failure: unknown): number | null {
  if (failure instanceof PanelHttpError) return failure.status;
  if (failure instanceof DeviceNotAuthorizedError) return 403;
  return null;
}

// The reply body behind a failure of the request layer (empty for other failures).
export function httpBodyOf(failure: unknown): string {
  return failure instanceof PanelHttpError ? failure.body : '';
}

export const NO_SLOT_TEXT = 'No device slot available';

export class NoDeviceSlotError extends Error {
  constructor() {
    super(NO_SLOT_TEXT);
    this.name = 'NoDeviceSlotError';
  }
}

export const SWITCH_COOLDOWN_TEXT = 'switch-cooldown';

export class SwitchCooldownError extends Error {
  constructor() {
    super(SWITCH_COOLDOWN_TEXT);
    this.name = 'SwitchCooldownError';
  }
}

export class DeviceLimitError extends Error {
  readonly maxDevices: number | null;
  readonly usedDevices: number | null;

  constructor(
    maxDevices: number | null = null,
    usedDevices: number | null = null,
    message = 'You have reached the device limit for your plan. Remove a device or upgrade to connect this one.',
  ) {
    super(message);
    this.name = 'DeviceLimitError';
    this.maxDevices = maxDevices;
    this.usedDevices = usedDevices;
  }
}

export type StorageReadStage = 'auto_key' | 'legacy_marker' | 'device_id' | 'bootstrap_marker';
export type StorageFailureCategory =
  | 'interop'
  | 'decrypt'
  | 'keystore'
  | 'preferences'
  | 'module'
  | 'permission'
  | 'unknown';

const CATEGORY_RULES: Array<[StorageFailureCategory, RegExp]> = [
  ['interop', /cannot be cast|cannot cast|type converter|argument cannot be cast/],
  ['decrypt', /decrypt|badpadding|aeadbadtag|invalidat|cipher/],
  ['keystore', /keystore|keychain|key store|keyentry/],
  ['preferences', /shared.?pref|json item|encoding scheme/],
  ['module', /unavailable|not linked|not installed|native module/],
  ['permission', /permission|securityexception|access denied/],
];

export function storageFailureCategory(cause: unknown): StorageFailureCategory {
  const message = errorMessage(cause).toLowerCase();
  for (const [category, pattern] of CATEGORY_RULES) {
    if (pattern.test(message)) return category;
  }
  return 'unknown';
}

export function storageFailureCode(cause: unknown): string {
  const code = (cause as { code?: unknown } | null)?.code;
  return typeof code === 'string' && /^ERR_[A-Z0-9_]{1,40}$/.test(code) ? code : 'UNSPECIFIED';
}

export class AutoAccountStorageReadError extends Error {
  readonly stage: StorageReadStage;
  readonly nativeCode: string;
  readonly category: StorageFailureCategory;

  constructor(stage: StorageReadStage, cause: unknown) {
    super('Protected account storage is unavailable');
    this.name = 'AutoAccountStorageReadError';
    this.stage = stage;
    this.nativeCode = storageFailureCode(cause);
    this.category = storageFailureCategory(cause);
  }
}

const COMMAND_ERROR_CODES = new Set([
  'network',
  'panel_unreachable',
  'invalid_credentials',
  'account_locked',
  'unauthorized',
  'device_not_authorized',
  'panel',
  'storage',
  'internal',
]);

// The desktop's command failures arrive as {code, data} objects.
export function isCommandError(failure: unknown): failure is { code: string; data?: Record<string, unknown> } {
  return (
    !!failure &&
    typeof failure === 'object' &&
    COMMAND_ERROR_CODES.has((failure as { code?: unknown }).code as string)
  );
}

// The one text of a failure for the user: an error's message, a plain string, a command
// error's message or detail; the fallback when there is none. Raw objects are never shown.
export function errorMessage(failure: unknown, fallback = ''): string {
  if (failure === undefined || failure === null) return fallback;
  if (typeof failure === 'string') return failure || fallback;
  if (failure instanceof Error) return failure.message || fallback;
  if (isCommandError(failure)) {
    const data = failure.data && typeof failure.data === 'object' ? failure.data : {};
    const text = typeof data.message === 'string' ? data.message : typeof data.detail === 'string' ? data.detail : '';
    return text || fallback;
  }
  if (typeof failure === 'object') {
    const message = (failure as { message?: unknown }).message;
    return typeof message === 'string' && message ? message : fallback;
  }
  return String(failure) || fallback;
}

const PANEL_TEXT_LIMIT = 240;

// The panel's own "detail" (or "message") of a refusal when that is plain text, else null.
export function panelReason(failure: PanelHttpError): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(failure.body);
  } catch {
    parsed = null;
  }
  const fields = parsed && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {};
  const detail = [fields.detail, fields.message].find((v) => typeof v === 'string' && v.trim() !== '') as string | undefined;
  return detail ? detail.trim().slice(0, PANEL_TEXT_LIMIT) : null;
}

// The sentence for an answer with an error status that gave no reason of its own.
export function panelErrorText(status: number): string {
  return `The panel could not complete the request (error ${status}). Try again in a moment.`;
}

// What the user reads of a panel refusal: its own reason, else a sentence; the request layer's
// "HTTP 500 on /servers — {…}" is for the log only.
export function panelFailureText(failure: PanelHttpError): string {
  return panelReason(failure) ?? panelErrorText(failure.status);
}

// errorMessage, with panel refusals told in the panel's words or a plain sentence.
export function userFailureText(failure: unknown, fallback = ''): string {
  if (failure instanceof PanelHttpError) return panelFailureText(failure);
  return errorMessage(failure, fallback);
}
