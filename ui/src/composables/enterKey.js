// Enter acted on at its release, by a field whose own key-down began it. Two releases are not
// the user's Enter there: the one ending an input-method composition (pinyin commits the typed
// letters with Enter; its key-down composes, its key-up no longer says so), and the one of the
// Enter that opened the dialog on a button, whose key-up lands in the field just focused.
export function createEnterRelease() {
  let pressed = false
  return {
    /** The field's key-down. */
    down(e) {
      if (e.key === 'Enter' || e.keyCode === 229) pressed = e.key === 'Enter' && !e.isComposing && e.keyCode !== 229
    },
    /** True when `e` releases an Enter pressed in the field. */
    released(e) {
      if (e.key !== 'Enter') return false
      const ours = pressed
      pressed = false
      return ours
    },
  }
}
