import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TYPEFACE_WAIT_MS, TYPEFACE_WEIGHTS, typefaceReady, type TypefacePage } from './typeface';

type Load = FontFaceSet['load'];

// A page whose style sheet declares the typeface (as the engine names it: quoted) unless told otherwise.
function page(load: Load, options: { declared?: boolean; readyState?: DocumentReadyState } = {}) {
  const view = new EventTarget();
  const faces = options.declared === false ? [] : [{ family: '"Inter"' }];
  const value: TypefacePage = {
    fonts: Object.assign(faces, { load }),
    readyState: options.readyState ?? 'interactive',
    defaultView: view as unknown as Window,
  };
  return { page: value, view };
}

function settled(promise: Promise<void>) {
  const state = { done: false };
  void promise.then(() => {
    state.done = true;
  });
  return state;
}

describe('typefaceReady', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('asks for every weight of the typeface and is ready once all have loaded', async () => {
    const pending: Array<() => void> = [];
    const load = vi.fn((_font: string) => new Promise<FontFace[]>((resolve) => pending.push(() => resolve([]))));
    const ready = settled(typefaceReady(page(load).page));
    expect(load.mock.calls.map(([font]) => font)).toEqual(TYPEFACE_WEIGHTS.map((weight) => `${weight} 1em Inter`));
    pending.slice(1).forEach((finish) => finish());
    await vi.advanceTimersByTimeAsync(0);
    expect(ready.done).toBe(false); // one weight still loading
    pending[0]();
    await vi.advanceTimersByTimeAsync(0);
    expect(ready.done).toBe(true);
  });

  it('waits for the style sheet that declares the typeface before asking for it', async () => {
    const load = vi.fn(() => Promise.resolve([] as FontFace[]));
    const { page: early, view } = page(load, { declared: false });
    const ready = settled(typefaceReady(early));
    await vi.advanceTimersByTimeAsync(10);
    expect(load).not.toHaveBeenCalled();
    expect(ready.done).toBe(false);
    view.dispatchEvent(new Event('load'));
    await vi.advanceTimersByTimeAsync(0);
    expect(load).toHaveBeenCalledTimes(TYPEFACE_WEIGHTS.length);
    expect(ready.done).toBe(true);
  });

  it('asks at once on a loaded page that declares no typeface', async () => {
    const load = vi.fn(() => Promise.resolve([] as FontFace[]));
    const ready = settled(typefaceReady(page(load, { declared: false, readyState: 'complete' }).page));
    await vi.advanceTimersByTimeAsync(0);
    expect(load).toHaveBeenCalled();
    expect(ready.done).toBe(true);
  });

  it.each([
    { what: 'a load that never ends', load: () => new Promise<FontFace[]>(() => {}), waitsForLimit: true },
    { what: 'a style sheet that never loads', load: null, waitsForLimit: true },
    { what: 'a load that fails', load: () => Promise.reject(new Error('bad font')), waitsForLimit: false },
    {
      what: 'a font set that throws',
      load: () => {
        throw new Error('no fonts');
      },
      waitsForLimit: false,
    },
  ])('never holds the first render past its limit: $what', async ({ load, waitsForLimit }) => {
    const target = load ? page(load as Load).page : page(vi.fn() as Load, { declared: false }).page;
    const ready = settled(typefaceReady(target));
    await vi.advanceTimersByTimeAsync(TYPEFACE_WAIT_MS - 1);
    expect(ready.done).toBe(!waitsForLimit);
    await vi.advanceTimersByTimeAsync(1);
    expect(ready.done).toBe(true);
  });

  it('is ready at once on a page without a font set', async () => {
    const ready = settled(typefaceReady({ readyState: 'interactive', defaultView: null }));
    await vi.advanceTimersByTimeAsync(0);
    expect(ready.done).toBe(true);
  });
});
