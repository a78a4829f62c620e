// @vitest-environment node
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { setTransport } from '../src/ipc/ipc.js'
import { setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => {
  setLocale('zh-CN')
  setActivePinia(createPinia())
  vi.spyOn(console, 'debug').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

// The thumbnail store over a back end answering by command name; it counts the batches that are
// out at the same time.
function thumbnailsOver(handlers) {
  let active = 0
  let maxActive = 0
  const be = fakeBackend({
    ...handlers,
    get_images_batch: async (a) => {
      active++
      maxActive = Math.max(maxActive, active)
      await flush(1)
      active--
      if (!handlers.get_images_batch) throw 'Command get_images_batch not found'
      return handlers.get_images_batch(a)
    },
  })
  setTransport(be)
  const asked = (name) => be.calls.filter((c) => c.name === name).map((c) => c.args.paths)
  return { be, th: useThumbnailStore(), asked, maxActive: () => maxActive }
}

const paths = (n) => Array.from({ length: n }, (_, i) => `/p/${i}.jpg`)
const thumbsOf = (a) => Object.fromEntries(a.paths.map((p) => [p, { path: `/thumbs/${p.split('/').pop()}` }]))

describe('thumbnail loading', () => {
  it('asks in chunks of at most 120, one after the other, and never twice for a loading path', async () => {
    const { be, th, asked, maxActive } = thumbnailsOver({ get_images_batch: thumbsOf, ensure_blurhashes: () => ({}) })
    const run = th.loadVisible(paths(250))
    await th.loadVisible(paths(250).slice(0, 10))
    await run
    const batches = be.calls.filter((c) => c.name === 'get_images_batch')
    expect(batches.map((c) => c.args.paths.length)).toEqual([120, 120, 10])
    expect(batches.every((c) => c.args.existingOnly === false)).toBe(true)
    expect(maxActive()).toBe(1)
    expect(th.urlOf('/p/7.jpg')).toBe('/asset?path=%2Fthumbs%2F7.jpg')
    // Loaded paths are not asked again.
    await th.loadVisible(paths(5))
    expect(asked('get_images_batch')).toHaveLength(3)
  })

  it('the first results of a list are loaded ahead, 24 of them', async () => {
    const { th, asked } = thumbnailsOver({ get_images_batch: thumbsOf, ensure_blurhashes: () => ({}) })
    await th.preloadInitialResultThumbnails(paths(30).map((path) => ({ path })))
    expect(asked('get_images_batch')).toEqual([paths(24)])
    expect([th.urlOf('/p/23.jpg') !== '', th.urlOf('/p/24.jpg')]).toEqual([true, ''])
  })

  it('a failing batch ends the loop, leaves the maps as they were, and the paths are asked again later', async () => {
    const { th, asked } = thumbnailsOver({ ensure_blurhashes: () => ({}) })
    await th.loadVisible(paths(200))
    expect(asked('get_images_batch')).toHaveLength(1)
    expect(th.thumbnailUrls.size).toBe(0)
    await th.loadVisible(paths(200))
    expect(asked('get_images_batch')).toHaveLength(2)
  })

  // The answer names thumbnail files as they were when it was asked; the cache cleared
  // meanwhile took those files away. Their URLs would fail to load, and a failed thumbnail
  // keeps its placeholder until the next clear.
  it('a batch answered after the cache was cleared leaves no URL of the removed files', async () => {
    const held = []
    const { th } = thumbnailsOver({
      get_images_batch: (args) => new Promise((r) => held.push(() => r(Object.fromEntries(args.paths.map((p) => [p, { path: `/thumbs${p}` }]))))),
      ensure_blurhashes: () => ({}),
    })
    const before = th.loadVisible(['/a.jpg'])
    await flush()
    th.onCacheCleared()
    const after = th.loadVisible(['/a.jpg'])
    await flush()
    expect(held).toHaveLength(2)
    held[0]()
    await before
    expect(th.thumbnailUrls.has('/a.jpg')).toBe(false)
    held[1]()
    await after
    expect(th.urlOf('/a.jpg')).toBe('/asset?path=%2Fthumbs%2Fa.jpg')
  })

  // A view asks for its photos' codes and thumbnails together, and the thumbnail load asks for
  // the codes again; while the first question is out, the same paths are not asked twice.
  it('never asks twice at a time for the BlurHash codes of the same paths', async () => {
    const held = []
    const { th, asked } = thumbnailsOver({
      // Only the first path asked has a code so far.
      ensure_blurhashes: (a) => new Promise((r) => held.push(() => r({ [a.paths[0]]: 'LKO2?U%2Tw=w' }))),
      get_images_batch: () => ({}),
    })
    const first = th.loadVisible(paths(3))
    await flush()
    th.loadVisible(paths(4))
    await flush()
    expect(asked('ensure_blurhashes')).toEqual([paths(3), ['/p/3.jpg']])
    held.forEach((answer) => answer())
    await first
    await flush()
    expect(th.blurhashMap.get('/p/0.jpg')).toBe('LKO2?U%2Tw=w')
    // Answered without a code: a later view may ask again (the code may be computed by then).
    th.loadVisible(paths(3))
    await flush()
    expect(asked('ensure_blurhashes').slice(2)).toEqual([['/p/1.jpg', '/p/2.jpg']])
  })

  it('codes that come with the ready event fill only the missing ones', async () => {
    const { be, th } = thumbnailsOver({ ensure_blurhashes: () => ({ '/a.jpg': 'LAAA' }), get_images_batch: () => ({}) })
    await th.loadVisible(['/a.jpg', '/b.jpg'])
    be.emit('blurhash-ready', { items: [{ path: '/a.jpg', hash: 'LBBB' }, { path: '/b.jpg', hash: 'LCCC' }, { path: '/c.jpg', hash: '' }] })
    await flush()
    expect(Object.fromEntries(th.blurhashMap)).toEqual({ '/a.jpg': 'LAAA', '/b.jpg': 'LCCC' })
  })

  it('a ready event fills only a missing URL, and a cleared cache forgets everything', () => {
    const { th } = thumbnailsOver({})
    th.onThumbnailReady({ path: '/a.jpg', thumbnail: '/t/a1.jpg' })
    th.onThumbnailReady({ path: '/a.jpg', thumbnail: '/t/a2.jpg' })
    expect(th.urlOf('/a.jpg')).toBe('/asset?path=%2Ft%2Fa1.jpg')
    th.blurhashMap.set('/a.jpg', 'LEHV6nWB2yk8pyo0adR*.7kCMdnj')
    th.onImageLoaded('/a.jpg')
    th.onThumbnailReady({ path: '/b.jpg', thumbnail: '/t/b.jpg' })
    th.imageFailed('/b.jpg')
    expect(th.urlOf('/b.jpg')).toBe('')
    th.onCacheCleared()
    expect([th.thumbnailUrls.size, th.blurhashMap.size, th.loadedImages.size, th.hasFailed('/b.jpg')]).toEqual([0, 0, 0, false])
    th.onThumbnailReady({ path: '/b.jpg', thumbnail: '/t/b2.jpg' })
    expect(th.urlOf('/b.jpg')).toBe('/asset?path=%2Ft%2Fb2.jpg')
  })

  it.each([
    [{ generated: 10, failed: 2, status: 'done' }, { completed: 12, ready: true, generating: false, message: '已生成 10 张，2 张失败' }],
    [{ generated: 5, status: 'done', done: true }, { completed: 5, ready: true, generating: false, message: '已生成 5 张缩略图' }],
    [{ generated: 3, status: 'cancelled' }, { completed: 3, ready: false, generating: false, message: '已取消，已生成 3 张缩略图' }],
    [{ generated: 1, total: 4, status: 'running' }, { completed: 1, ready: false, generating: true, message: '' }],
  ])('generation state %j', (state, want) => {
    const { th } = thumbnailsOver({})
    th.applyThumbGenProgress(state)
    expect(th.thumbProgress.completed).toBe(want.completed)
    expect(th.thumbReady).toBe(want.ready)
    expect(th.thumbGenerating).toBe(want.generating)
    expect(th.thumbMessage).toBe(want.message)
  })
})
