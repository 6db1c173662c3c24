import { MAX_IMAGE_BASE64, type SupportImageUpload } from '@tessaline/core';

export const SCREENSHOT_TYPES = ['image/png', 'image/jpeg', 'image/webp'];
export const MAX_SCREENSHOT_FILE_BYTES = 10_485_760;
const MAX_PIXELS = 40_000_000;
const MAX_SIDE = 1600;

// The canvas size for an image: the longer side at most 1600 px, each side at least 1.
export function screenshotCanvasSize(width: number, height: number): { width: number; height: number } {
  if (!(width > 0) || !(height > 0) || width * height > MAX_PIXELS) throw new Error('Screenshot dimensions are too large.');
  const scale = Math.min(1, MAX_SIDE / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export function checkScreenshotFile(file: { type: string; size: number }): void {
  if (!SCREENSHOT_TYPES.includes(file.type) || file.size > MAX_SCREENSHOT_FILE_BYTES) {
    throw new Error('Choose a PNG, JPEG or WebP screenshot smaller than 10 MB.');
  }
}

function decode(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('Could not read screenshot'));
    image.src = url;
  });
}

// A screenshot as a white-backed JPEG (quality 0.75) small enough for the help desk.
export async function prepareScreenshot(file: File): Promise<SupportImageUpload> {
  checkScreenshotFile(file);
  const url = URL.createObjectURL(file);
  try {
    const image = await decode(url);
    const size = screenshotCanvasSize(image.naturalWidth, image.naturalHeight);
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext('2d');
    if (!context) throw new Error('Screenshot processing unavailable');
    context.fillStyle = '#fff';
    context.fillRect(0, 0, size.width, size.height);
    context.drawImage(image, 0, 0, size.width, size.height);
    const data = canvas.toDataURL('image/jpeg', 0.75);
    const base64 = data.slice(data.indexOf(',') + 1);
    if (!base64 || base64.length > MAX_IMAGE_BASE64) throw new Error('Screenshot is too large. Crop it and try again.');
    return { data_base64: base64 };
  } finally {
    URL.revokeObjectURL(url);
  }
}
