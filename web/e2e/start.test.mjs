// The page's first render waits a moment for its embedded typeface: laid out before it has
// loaded, the first screen would go through the fallback stack, whose names the engine looks up
// one by one in the system's fonts, which costs a first start more than the wait.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite } from './harness.mjs';

// Notes the state of the typeface's faces when the application first puts something on the page.
class FirstRenderHost extends FakeHost {
  async attach(context) {
    await super.attach(context);
    await context.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (!document.getElementById('app')?.firstElementChild) return;
        observer.disconnect();
        window.__typefaceAtFirstRender = [...document.fonts]
          .filter((face) => face.family.replace(/["']/g, '') === 'Inter')
          .map((face) => `${face.weight} ${face.status}`);
      }).observe(document, { childList: true, subtree: true });
    });
  }
}

describe('start', () => {
  const env = environmentForSuite();

  it('asks for every weight of the typeface before the first render', async () => {
    const { page, errors } = await env.openApp(new FirstRenderHost());
    await page.locator('.home').waitFor();
    const faces = await page.evaluate(() => window.__typefaceAtFirstRender);
    assert.equal(faces?.length, 5, `the typeface's faces at the first render: ${JSON.stringify(faces)}`);
    // loaded, or still loading when the short wait ran out; never not asked for
    for (const face of faces) assert.doesNotMatch(face, /unloaded/);
    assert.deepEqual(errors, []);
  });
});
