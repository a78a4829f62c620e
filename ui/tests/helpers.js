import { vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { useSearchStore } from '../src/stores/search.js'
import { useLibraryStore } from '../src/stores/library.js'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { useUiStore } from '../src/stores/ui.js'
import { setTransport } from '../src/ipc/ipc.js'
import { pageText } from '../src/lib/pageText.js'
import { i18n } from '../src/i18n/index.js'

// A scripted back end for the tests: command handlers by name, events pushed by hand.
export function fakeBackend(handlers = {}) {
  const calls = []
  const streams = []
  const fetch = async (url, init) => {
    const name = decodeURIComponent(url.replace(/^\/ipc\//, ''))
    const args = init?.body ? JSON.parse(init.body) : {}
    calls.push({ name, args })
    const h = handlers[name]
    if (!h) return response(422, JSON.stringify(`Command ${name} not found`))
    try {
      const v = await h(args)
      return response(200, JSON.stringify(v ?? null))
    } catch (e) {
      if (e instanceof KindError) return response(422, JSON.stringify(e.message), e.kind)
      return response(422, JSON.stringify(String(e)))
    }
  }
  const eventSource = (url) => {
    const listeners = new Map()
    const es = {
      url,
      addEventListener(name, fn) {
        if (!listeners.has(name)) listeners.set(name, [])
        listeners.get(name).push(fn)
      },
      close() {},
      push(name, data) {
        for (const fn of listeners.get(name) || []) fn({ data: JSON.stringify(data) })
      },
    }
    streams.push(es)
    queueMicrotask(() => es.push('open', null))
    return es
  }
  return {
    calls,
    fetch,
    eventSource,
    emit: (name, data) => streams.forEach((s) => s.push(name, data)),
    handlers,
  }
}

function response(status, text, kind = '') {
  return { status, text: async () => text, headers: new Map(kind ? [['X-Error-Kind', kind]] : []) }
}

// What a handler throws for an error the server sends with its kind (the X-Error-Kind header).
export class KindError {
  constructor(kind, message) {
    this.kind = kind
    this.message = message
  }
}

// A toast's text as the user reads it: a line put into words by `t` (the page's catalogue unless
// the test hands its own), a string as it is.
export const toastWords = (message, t = i18n.global.t) => pageText(message, t)

export const tick = () => new Promise((r) => setTimeout(r, 0))
export async function flush(n = 5) {
  for (let i = 0; i < n; i++) await tick()
}

// Writes held until the test answers them, and applied as they are answered: the back end runs
// requests side by side, so the last one answered stays. `hold(apply)` answers apply()'s value.
export function heldWrites() {
  const held = []
  return {
    hold: (apply) => new Promise((resolve) => held.push(() => resolve(apply()))),
    // The newest first, until none is left: of two in flight, the older lands last.
    async answerNewestFirst() {
      for (await flush(); held.length; await flush()) held.pop()()
    },
  }
}

/**
 * Puts a list into the stores the results views read, as a search or listing would: the
 * photos, the library count, the query and filters, thumbnails and placeholders. The window is
 * wide enough for the information dock. The back end answers the thumbnail requests (with
 * nothing) and whatever `handlers` add; it is returned with the stores.
 */
export function showResults({ items = [], dbCount = items.length, hasSearched = true, query = '', totalResults = items.length, filters, viewMode, autoIndex, urls = {}, blurhashes = {}, handlers = {} } = {}) {
  const be = fakeBackend({ get_images_batch: () => ({}), ensure_blurhashes: () => ({}), prefetch_thumbnails: () => null, ...handlers })
  setTransport(be)
  const search = useSearchStore()
  const library = useLibraryStore()
  const thumbs = useThumbnailStore()
  const ui = useUiStore()
  ui.windowWidth = 1280
  if (viewMode) ui.viewMode = viewMode
  library.dbCount = dbCount
  if (autoIndex) library.autoIndex = autoIndex
  search.query = query
  search.hasSearched = hasSearched
  if (filters) search.filters = filters
  search.results = items
  search.totalResults = totalResults
  for (const [p, u] of Object.entries(urls)) thumbs.thumbnailUrls.set(p, u)
  for (const [p, h] of Object.entries(blurhashes)) thumbs.blurhashMap.set(p, h)
  return { be, search, library, thumbs, ui }
}

/**
 * The keys of an Enter that commits an input-method composition, as Chromium and WebKit send
 * them: a composing key-down, the composition's end, then an Enter key-up that no longer says
 * it composes. `text` is what the composition put in the field.
 */
export function commitComposition(el, text) {
  el.dispatchEvent(new CompositionEvent('compositionstart', { bubbles: true }))
  el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, isComposing: true, bubbles: true }))
  el.value = text
  el.dispatchEvent(new Event('input', { bubbles: true }))
  el.dispatchEvent(new CompositionEvent('compositionend', { data: text, bubbles: true }))
  el.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter', keyCode: 13, bubbles: true }))
}

/**
 * The search stores over a scripted back end (a fresh Pinia), for the list's flows: `toasts()`
 * as the user reads them, `closed` the ids of those withdrawn, `listed` the length of each list
 * put in view (its first thumbnails asked for), `sent()` the commands asked. The library holds
 * `libraryCount` photos.
 */
export function searchStores(handlers = {}, { libraryCount = 1000 } = {}) {
  setActivePinia(createPinia())
  const be = fakeBackend(handlers)
  setTransport(be)
  useLibraryStore().dbCount = libraryCount
  const ui = useUiStore()
  const closed = []
  const listed = []
  vi.spyOn(ui, 'closeToast').mockImplementation((id) => closed.push(id))
  vi.spyOn(useThumbnailStore(), 'preloadInitialResultThumbnails').mockImplementation((items) => listed.push(items.length))
  const search = useSearchStore()
  const toasts = () => ui.toasts.map((x) => [toastWords(x.message), x.type])
  const sent = (name) => be.calls.filter((c) => c.name === name)
  return { be, search, ui, toasts, closed, listed, sent }
}
