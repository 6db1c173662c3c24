// One hidden file input for the whole page, outside every screen and reused for each pick: the
// browser may keep the last input it filled alive, and an input inside a screen would keep that
// whole screen (and its listeners) with it after the user left.
const SCREENSHOT_TYPES = 'image/png,image/jpeg,image/webp';

let input: HTMLInputElement | null = null;
let open: AbortController | null = null;

function pageInput(): HTMLInputElement {
  if (!input || !input.isConnected) {
    input = document.createElement('input');
    input.type = 'file';
    input.accept = SCREENSHOT_TYPES;
    input.hidden = true;
    document.body.append(input);
  }
  return input;
}

// Opens the chooser; `onPicked` gets the chosen file once. The returned function forgets the pick
// (a screen that goes away calls it, so nothing of the screen stays tied to the input).
export function pickScreenshotFile(onPicked: (file: File | undefined) => void): () => void {
  open?.abort();
  const stop = new AbortController();
  open = stop;
  const chooser = pageInput();
  chooser.value = '';
  chooser.addEventListener(
    'change',
    () => {
      const file = chooser.files?.[0];
      chooser.value = '';
      stop.abort();
      onPicked(file);
    },
    { signal: stop.signal },
  );
  chooser.addEventListener('cancel', () => stop.abort(), { signal: stop.signal });
  chooser.click();
  return () => stop.abort();
}
