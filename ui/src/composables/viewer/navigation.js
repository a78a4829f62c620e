// Moving through the result list in the viewer: previous and next with a bounce at the ends,
// first and last, and a "next" (or "last") kept pending while the following page loads, carried
// out once the list grows; "last" goes on asking for pages until the list has no more.
export const BOUNCE_MS = 260
export const HINT_MS = 2000

export function createViewerNav({ length, index, hasMore, go, loadMore, boundary }) {
  let pending = null
  return {
    get pending() { return pending },
    prev() {
      if (index() <= 0) return boundary('left')
      pending = null
      go(index() - 1)
    },
    next() {
      const last = length() - 1
      if (index() >= last) {
        if (hasMore()) {
          pending = 'next'
          loadMore()
          return
        }
        return boundary('right')
      }
      pending = null
      go(index() + 1)
    },
    first() {
      pending = null
      if (index() <= 0) return boundary('left')
      go(0)
    },
    last() {
      const end = length() - 1
      pending = hasMore() ? 'last' : null
      if (index() < end) go(end)
      else if (!pending) boundary('right')
      if (pending) loadMore()
    },
    /** Called when the list's length changes. */
    lengthChanged(newLen, oldLen) {
      if (newLen <= oldLen) return
      if (pending === 'next') {
        pending = null
        if (index() < newLen - 1) go(index() + 1)
      } else if (pending === 'last') {
        pending = hasMore() ? 'last' : null
        go(newLen - 1)
        if (pending) loadMore()
      }
    },
    /** A load-more that brought nothing ends the wait: "next" with the bounce, "last" where it is. */
    loadFailed() {
      if (pending === 'next') boundary('right')
      pending = null
    },
  }
}

/** The filmstrip's rendered slice: 50 photos either side; the rest are 48 px spacers. */
export function filmstripWindow(idx, len, span = 50) {
  const start = Math.max(0, idx - span)
  const end = Math.min(len, idx + span + 1)
  return { start, end, before: start * 48, after: (len - end) * 48 }
}

export const SLIDESHOW_SPEEDS = [1, 2, 3, 5, 8]

/** A dialog over the viewer (the tag dialog among them): its keys and its slideshow wait. */
export function dialogOverViewer() {
  return !!document.querySelector('.dialog-overlay, .dialog-backdrop, .tag-backdrop')
}
