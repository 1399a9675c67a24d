import { Component, type FunctionComponent, h } from "preact";

/**
 * `Row` drawn again only when one of its props is no longer the same value: when its list is
 * drawn again, a row whose record kept its identity is skipped. Signals `Row` reads still draw it.
 */
export function memo<P extends object>(Row: FunctionComponent<P>): FunctionComponent<P> {
  class Memo extends Component<P> {
    shouldComponentUpdate(next: P): boolean {
      const shown = this.props as Record<string, unknown>;
      const props = next as Record<string, unknown>;
      const keys = Object.keys(props);
      return keys.length !== Object.keys(shown).length || keys.some((key) => props[key] !== shown[key]);
    }
    render(props: P) {
      return h(Row, props);
    }
  }
  return Memo as unknown as FunctionComponent<P>;
}
