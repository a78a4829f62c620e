// @vitest-environment node
import { describe, it, expect, beforeEach } from 'vitest'
import { createThumbnails } from '../src/composables/useThumbnails.js'
import { setLocale } from '../src/i18n/index.js'
import { flush } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))

function backend(handlers) {
  const calls = []
  let active = 0
  let maxActive = 0
  const invoke = async (name, args) => {
    calls.push({ name, args })
    if (name === 'get_images_batch') {
      active++
      maxActive = Math.max(maxActive, active)
      await flush(1)
      active--
    }
    if (handlers[name]) return handlers[name](args)
    throw `Command ${name} not found`
  }
  return { calls, invoke, maxActive: () => maxActive, listen: async () => () => {} }
}

const paths = (n) => Array.from({ length: n }, (_, i) => `/p/${i}.jpg`)

describe('thumbnail loading', () => {
  it('asks in chunks of at most 120, one after the other, and never twice for a loading path', async () => {
    const be = backend({
      get_images_batch: (a) => Object.fromEntries(a.paths.map((p) => [p, { path: `/thumbs/${p.split('/').pop()}` }])),
      ensure_blurhashes: () => ({}),
    })
    const th = createThumbnails({ invoke: be.invoke, listen: be.listen })
    const run = th.loadImagesInParallel(paths(250))
    await th.loadImagesInParallel(paths(250).slice(0, 10))
    await run
    const batches = be.calls.filter((c) => c.name === 'get_images_batch')
    expect(batches.map((c) => c.args.paths.length)).toEqual([120, 120, 10])
    expect(batches.every((c) => c.args.existingOnly === false)).toBe(true)
    expect(be.maxActive()).toBe(1)
    expect(th.getImageUrl('/p/7.jpg')).toBe('/asset?path=%2Fthumbs%2F7.jpg')
    // Loaded paths are not asked again.
    await th.loadImagesInParallel(paths(5))
    expect(be.calls.filter((c) => c.name === 'get_images_batch')).toHaveLength(3)
  })

  it('a failing batch ends the loop and leaves the maps as they were', async () => {
    const be = backend({ ensure_blurhashes: () => ({}) })
    const th = createThumbnails({ invoke: be.invoke, listen: be.listen })
    await th.loadImagesInParallel(paths(200))
    expect(be.calls.filter((c) => c.name === 'get_images_batch')).toHaveLength(1)
    expect(th.thumbnailUrls.size).toBe(0)
    expect(th.loadingPaths.size).toBe(0)
  })

  // The answer names thumbnail files as they were when it was asked; the cache cleared
  // meanwhile took those files away. Their URLs would fail to load, and a failed thumbnail
  // keeps its placeholder until the next clear.
  it('a batch answered after the cache was cleared leaves no URL of the removed files', async () => {
    const held = []
    const th = createThumbnails({
      invoke: async (name, args) => {
        if (name === 'get_images_batch') return new Promise((r) => held.push(() => r(Object.fromEntries(args.paths.map((p) => [p, { path: `/thumbs${p}` }])))))
        return {}
      },
      listen: async () => () => {},
    })
    const before = th.loadImagesInParallel(['/a.jpg'])
    await flush()
    th.onCacheCleared()
    const after = th.loadImagesInParallel(['/a.jpg'])
    await flush()
    expect(held).toHaveLength(2)
    held[0]()
    await before
    expect(th.hasImage('/a.jpg')).toBe(false)
    held[1]()
    await after
    expect(th.getImageUrl('/a.jpg')).toBe('/asset?path=%2Fthumbs%2Fa.jpg')
  })

  // A view asks for its photos' codes and thumbnails together, and the thumbnail load asks for
  // the codes again; while the first question is out, the same paths are not asked twice.
  it('never asks twice at a time for the BlurHash codes of the same paths', async () => {
    const held = []
    const be = backend({
      // Only the first path asked has a code so far.
      ensure_blurhashes: (a) => new Promise((r) => held.push(() => r({ [a.paths[0]]: 'LKO2?U%2Tw=w' }))),
      get_images_batch: () => ({}),
    })
    const th = createThumbnails({ invoke: be.invoke, listen: be.listen })
    th.loadBlurhashes(paths(3))
    await th.loadImagesInParallel(paths(3))
    th.loadBlurhashes(paths(4))
    await flush()
    const asked = () => be.calls.filter((c) => c.name === 'ensure_blurhashes').map((c) => c.args.paths)
    expect(asked()).toEqual([paths(3), ['/p/3.jpg']])
    held.forEach((answer) => answer())
    await flush()
    expect(th.blurhashMap.get('/p/0.jpg')).toBe('LKO2?U%2Tw=w')
    // Answered without a code: a later view may ask again (the code may be computed by then).
    th.loadBlurhashes(paths(3))
    await flush()
    expect(asked().slice(2)).toEqual([['/p/1.jpg', '/p/2.jpg']])
  })

  it('a ready event fills only a missing URL, and a cleared cache forgets everything', () => {
    const th = createThumbnails({ invoke: backend({}).invoke, listen: async () => () => {} })
    th.onThumbnailReady({ path: '/a.jpg', thumbnail: '/t/a1.jpg' })
    th.onThumbnailReady({ path: '/a.jpg', thumbnail: '/t/a2.jpg' })
    expect(th.getImageUrl('/a.jpg')).toBe('/asset?path=%2Ft%2Fa1.jpg')
    th.blurhashMap.set('/a.jpg', 'LEHV6nWB2yk8pyo0adR*.7kCMdnj')
    th.onCacheCleared()
    expect(th.hasImage('/a.jpg')).toBe(false)
    expect(th.blurhashMap.size).toBe(0)
  })

  it.each([
    [{ generated: 10, failed: 2, status: 'done' }, { completed: 12, ready: true, generating: false, message: '已生成 10 张，2 张失败' }],
    [{ generated: 5, status: 'done', done: true }, { completed: 5, ready: true, generating: false, message: '已生成 5 张缩略图' }],
    [{ generated: 3, status: 'cancelled' }, { completed: 3, ready: false, generating: false, message: '已取消，已生成 3 张缩略图' }],
    [{ generated: 1, total: 4, status: 'running' }, { completed: 1, ready: false, generating: true, message: '' }],
  ])('generation state %j', (state, want) => {
    const th = createThumbnails({ invoke: backend({}).invoke, listen: async () => () => {} })
    th.applyThumbGenProgress(state)
    expect(th.thumbProgress.value.completed).toBe(want.completed)
    expect(th.thumbReady.value).toBe(want.ready)
    expect(th.thumbGenerating.value).toBe(want.generating)
    expect(th.thumbMessage.value).toBe(want.message)
  })
})
