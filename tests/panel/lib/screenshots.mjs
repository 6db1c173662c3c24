// Screenshot uploads of the help desk: JPEG only, checked like a real panel
// would, stored by a 32-hex-digit attachment id.
import { unprocessable } from './respond.mjs';
import { randomHex } from './secrets.mjs';

export const MAX_IMAGE_BYTES = 716800;
const MAX_BASE64 = 955736;
const MAX_SIDE = 2048;
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

// Checks an upload {data_base64} and stores it; answers the attachment record.
export function storeScreenshot(model, messageId, upload) {
  if (upload === null || typeof upload !== 'object' || typeof upload.data_base64 !== 'string') {
    throw unprocessable('image must be an object with data_base64');
  }
  const text = upload.data_base64;
  if (text.length > MAX_BASE64 || !BASE64.test(text)) throw unprocessable('Screenshot is too large or not base64');
  const bytes = Buffer.from(text, 'base64');
  if (bytes.length < 1 || bytes.length > MAX_IMAGE_BYTES) throw unprocessable('Screenshot is too large');
  const size = jpegSize(bytes);
  if (!size) throw unprocessable('Screenshot must be a JPEG image');
  if (size.width > MAX_SIDE || size.height > MAX_SIDE) throw unprocessable('Screenshot dimensions are too large');
  const attachment = { id: randomHex(16), media_type: 'image/jpeg', bytes: bytes.length, width: size.width, height: size.height };
  model.images.set(attachment.id, { message_id: messageId, data_base64: bytes.toString('base64') });
  return attachment;
}

// Width and height from the first start-of-frame segment, or null.
export function jpegSize(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  let i = 2;
  while (i + 9 < bytes.length) {
    if (bytes[i] !== 0xff) return null;
    const marker = bytes[i + 1];
    if (marker === 0xff) {
      i += 1;
      continue;
    }
    const length = bytes.readUInt16BE(i + 2);
    const isFrame = marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker);
    if (isFrame) {
      const height = bytes.readUInt16BE(i + 5);
      const width = bytes.readUInt16BE(i + 7);
      return width > 0 && height > 0 ? { width, height } : null;
    }
    i += 2 + length;
  }
  return null;
}
