// The typeface is embedded, so it loads in a few milliseconds; until it has, the engine lays
// every text out in the fallback stack and looks each of its names up in the system's fonts,
// which costs a first start several times that. So the page waits for the typeface before its
// first render, at most a moment: a typeface that is slow or fails leaves the fallback, as the
// swap display has it.

export const TYPEFACE = 'Inter';
export const TYPEFACE_WEIGHTS = [400, 500, 600, 700, 800] as const;
export const TYPEFACE_WAIT_MS = 100;

// What of the page it needs: its font set and, for a style sheet not read yet, its load.
export interface TypefacePage {
  fonts?: Pick<FontFaceSet, 'load'> & Iterable<Pick<FontFace, 'family'>>;
  readyState: DocumentReadyState;
  defaultView: Pick<Window, 'addEventListener'> | null;
}

function declared(fonts: Iterable<Pick<FontFace, 'family'>>): boolean {
  for (const face of fonts) {
    if (face.family.replace(/["']/g, '') === TYPEFACE) return true;
  }
  return false;
}

export function typefaceReady(page: TypefacePage = document, limitMs: number = TYPEFACE_WAIT_MS): Promise<void> {
  const fonts = page.fonts;
  if (!fonts) return Promise.resolve();
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    const load = () => {
      try {
        Promise.all(TYPEFACE_WEIGHTS.map((weight) => fonts.load(`${weight} 1em ${TYPEFACE}`))).then(done, done);
      } catch {
        done();
      }
    };
    // The page's script may run before the style sheet that declares the typeface has been read:
    // asked then, the font set would answer at once with nothing.
    if (declared(fonts) || page.readyState === 'complete' || !page.defaultView) load();
    else page.defaultView.addEventListener('load', load, { once: true });
  });
}
