// What the results frame hands each view: the scroller the view's window follows, the focused
// photo, the card handlers, and the measurements a browser would make (tests).
export const viewProps = {
  scroller: { type: Function, required: true },
  focused: { type: Number, default: null },
  actions: { type: Object, required: true },
  measureOverride: { type: Function, default: null },
}
