import { afterEach, describe, expect, it } from 'vitest';
import { takeFocus } from './focusHandOver';

function button(name: string, parent: HTMLElement = document.body): HTMLButtonElement {
  const el = document.createElement('button');
  el.textContent = name;
  parent.append(el);
  return el;
}

describe('takeFocus', () => {
  afterEach(() => document.body.replaceChildren());

  // what happens between the sheet opening and closing, and who has the focus afterwards
  type Parts = { row: HTMLElement; outside: HTMLElement; opener: HTMLElement };
  const cases: { what: string; meanwhile: (parts: Parts) => void; after: 'opener' | 'outside' | 'row' }[] = [
    { what: 'the sheet itself still focused', meanwhile: () => {}, after: 'opener' },
    { what: 'a row of the sheet focused', meanwhile: ({ row }) => row.focus(), after: 'opener' },
    { what: 'the focus fell to the page', meanwhile: ({ row }) => { row.focus(); row.remove(); }, after: 'opener' },
    { what: 'the user moved the focus outside', meanwhile: ({ outside }) => outside.focus(), after: 'outside' },
    { what: 'the opener is gone', meanwhile: ({ row, opener }) => { row.focus(); opener.remove(); }, after: 'row' },
  ];

  it.each(cases)('$what', ({ meanwhile, after }) => {
    const opener = button('open');
    const outside = button('elsewhere');
    const sheet = document.createElement('div');
    sheet.tabIndex = -1;
    document.body.append(sheet);
    const row = button('row', sheet);
    opener.focus();

    const giveBack = takeFocus(sheet);
    expect(document.activeElement).toBe(sheet);
    meanwhile({ row, outside, opener });
    giveBack();

    const expected = { opener, outside, row }[after];
    expect(document.activeElement).toBe(expected);
  });

  // the opener cannot take the focus back: the caller's fallback has it, not the page
  const gone: { what: string; meanwhile: (opener: HTMLButtonElement) => void }[] = [
    { what: 'removed', meanwhile: (opener) => opener.remove() },
    { what: 'disabled', meanwhile: (opener) => (opener.disabled = true) },
  ];
  it.each(gone)('the opener $what: the fallback takes the focus', ({ meanwhile }) => {
    const opener = button('open');
    const fallback = button('fallback');
    const sheet = document.createElement('div');
    sheet.tabIndex = -1;
    document.body.append(sheet);
    opener.focus();

    const giveBack = takeFocus(sheet, () => fallback);
    meanwhile(opener);
    sheet.remove();
    giveBack();

    expect(document.activeElement).toBe(fallback);
  });
});
