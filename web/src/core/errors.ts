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

// A rejection's text: the desktop rejects with error objects, command-error objects or plain strings.
export function errorMessage(failure: unknown): string {
  if (failure == null) return '';
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  const message = (failure as { message?: unknown }).message;
  if (typeof message === 'string') return message;
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}
