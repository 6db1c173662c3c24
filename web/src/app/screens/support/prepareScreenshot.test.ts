import { describe, expect, it } from 'vitest';
import { checkScreenshotFile, screenshotCanvasSize } from './prepareScreenshot';

describe('screenshot limits', () => {
  it.each([
    [800, 4000, { width: 320, height: 1600 }],
    [1600, 900, { width: 1600, height: 900 }],
    [1000, 500, { width: 1000, height: 500 }],
    [20000, 2, { width: 1600, height: 1 }],
  ])('%d×%d → canvas', (w, h, size) => {
    expect(screenshotCanvasSize(w, h)).toEqual(size);
  });

  it.each([
    [0, 10],
    [10, 0],
    [8000, 5001],
  ])('%d×%d is refused', (w, h) => {
    expect(() => screenshotCanvasSize(w, h)).toThrow('Screenshot dimensions are too large.');
  });

  it.each([
    ['image/png', 10_485_760, true],
    ['image/webp', 1, true],
    ['image/png', 10_485_761, false],
    ['image/gif', 10, false],
  ])('%s of %d bytes', (type, size, ok) => {
    const check = () => checkScreenshotFile({ type, size });
    if (ok) expect(check).not.toThrow();
    else expect(check).toThrow('Choose a PNG, JPEG or WebP screenshot smaller than 10 MB.');
  });
});
