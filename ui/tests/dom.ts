// Renders a real view into the test document and drives it the way a user's browser does:
// DOM events dispatched on the rendered elements.
import { render, type ComponentChild } from "preact";

export function mountView(view: ComponentChild) {
  const root = document.createElement("div");
  document.body.append(root);
  render(view, root);
  return {
    root,
    unmount() {
      render(null, root);
      root.remove();
    },
  };
}

/** Waits, on the real clock, until `check` answers something other than null, undefined or false. */
export async function until<T>(check: () => T | null | undefined | false, what: string): Promise<T> {
  const end = Date.now() + 2000;
  for (;;) {
    const value = check();
    if (value !== null && value !== undefined && value !== false) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

/** The element whose accessible label is `label`. */
export function labelled<T extends Element = HTMLElement>(root: ParentNode, label: string): T | null {
  return root.querySelector<T & Element>(`[aria-label="${label}"]`);
}

/** The first element matching `selector` whose text contains `text`. */
export function withText<T extends Element = HTMLElement>(root: ParentNode, selector: string, text: string): T | null {
  return [...root.querySelectorAll<T & Element>(selector)].find((e) => e.textContent?.includes(text)) ?? null;
}

/** Replaces a field's whole value as typing does, with the input event that follows it. */
export function typeInto(field: HTMLInputElement | HTMLTextAreaElement, text: string) {
  field.value = text;
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

/** Dispatches one key-down; answers whether the page cancelled its default action. */
export function keyDown(target: Element, init: KeyboardEventInit): boolean {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event.defaultPrevented;
}

/** Chooses an option of a selector as the user does. */
export function choose(select: HTMLSelectElement, value: string) {
  select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
}
