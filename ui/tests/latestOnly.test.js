// Whole-state saves one at a time, the newest state last, over a scripted send.
import { describe, it, expect, beforeEach, vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { latestOnly } from '../src/lib/latestOnly.js'
import { setTransport } from '../src/ipc/ipc.js'
import { setLocale } from '../src/i18n/index.js'
import { useAlbumsStore } from '../src/stores/albums.js'
import { useAppStore } from '../src/stores/app.js'
import { useSearchStore } from '../src/stores/search.js'
import { useSelectionStore } from '../src/stores/selection.js'
import { useTagsStore } from '../src/stores/tags.js'
import { useUiStore } from '../src/stores/ui.js'
import { useFavoritesStore } from '../src/stores/favorites.js'
import { useSelectionActionsStore } from '../src/stores/selectionActions.js'
import { fakeBackend, flush, toastWords } from './helpers.js'

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  setLocale('zh-CN')
})

// A send that records the state it read and how many sends were in flight, answered by hand.
function scripted() {
  const state = { value: 0 }
  const sent = []
  const pending = []
  let running = 0
  let most = 0
  const save = latestOnly(() => {
    sent.push(state.value)
    most = Math.max(most, ++running)
    return new Promise((resolve, reject) => pending.push({
      answer: (v) => (running--, resolve(v)),
      fail: (e) => (running--, reject(e)),
    }))
  })
  return { state, sent, pending, save, most: () => most }
}

describe('saves of a whole state', () => {
  it('requests made while one is in flight become one more save of the newest state, answered with it', async () => {
    const s = scripted()
    const first = s.save()
    s.state.value = 1
    const second = s.save()
    s.state.value = 2
    const third = s.save()
    expect(second).toBe(third)
    expect(s.sent).toEqual([0])
    s.pending[0].answer('a')
    await flush()
    expect(s.sent).toEqual([0, 2])
    s.pending[1].answer('b')
    expect(await Promise.all([first, second, third])).toEqual(['a', 'b', 'b'])
    // Nothing in flight: the next request goes out at once.
    s.save()
    expect(s.sent).toEqual([0, 2, 2])
  })

  it.each([
    ['is answered', (p) => p.answer('a')],
    ['fails', (p) => p.fail(new Error('bridge down'))],
  ])('when the running save %s, the queued one starts', async (_, settle) => {
    const s = scripted()
    const first = s.save().catch((e) => e.message)
    s.state.value = 1
    const next = s.save()
    settle(s.pending[0])
    await flush()
    expect(s.sent).toEqual([0, 1])
    s.pending[1].answer('b')
    expect(await next).toBe('b')
    expect(await first).toMatch(/^(a|bridge down)$/)
  })

  it('a send that throws at once fails its request and leaves the next free to go', async () => {
    let fail = true
    const save = latestOnly(() => {
      if (fail) throw new Error('no bridge')
      return Promise.resolve('ok')
    })
    await expect(save()).rejects.toThrow('no bridge')
    fail = false
    expect(await save()).toBe('ok')
  })

  // A caller that awaits its save and saves again as it returns must not put a second save in
  // flight beside the queued one.
  it('a request made as the running save answers waits for the queued one', async () => {
    const s = scripted()
    const first = s.save().then(() => {
      s.state.value = 2
      return s.save()
    })
    s.state.value = 1
    s.save()
    s.pending[0].answer('a')
    await flush()
    expect(s.most()).toBe(1)
    s.pending[1].answer('b')
    await flush()
    s.pending[2].answer('c')
    expect(await first).toBe('c')
    expect(s.most()).toBe(1)
    expect(s.sent).toEqual([0, 1, 2])
  })
})

describe('a writer from outside the store', () => {
  it('runs after the saves asked before it, and the saves asked while it runs read what it left', async () => {
    const s = scripted()
    const order = []
    s.save()
    s.state.value = 1
    s.save() // queued behind the running one
    let finish
    const restore = s.save.exclusive(() => {
      order.push(`restore after ${s.sent.join(',')}`)
      return new Promise((r) => (finish = r)).then(() => {
        s.state.value = 'restored'
        return 'written'
      })
    })
    s.pending[0].answer('a')
    await flush()
    expect(s.sent).toEqual([0, 1])
    const during = s.save()
    s.pending[1].answer('b')
    await flush()
    expect(order).toEqual(['restore after 0,1'])
    expect(s.sent).toEqual([0, 1])
    finish()
    expect(await restore).toBe('written')
    await flush()
    expect(s.sent).toEqual([0, 1, 'restored'])
    s.pending[2].answer('c')
    expect(await during).toBe('c')
  })

  it('a writer that fails rejects with its error and lets the next save go', async () => {
    const s = scripted()
    const failed = s.save.exclusive(() => Promise.reject(new Error('refused')))
    const next = s.save()
    await expect(failed).rejects.toThrow('refused')
    await flush()
    s.pending[0].answer('ok')
    expect(await next).toBe('ok')
  })
})

describe('waiting until the saves have settled', () => {
  // Whether settled() has answered by the time the scheduled work has run.
  function watch(s) {
    const w = { done: false }
    s.save.settled().then(() => (w.done = true))
    return w
  }
  const outcome = (p, how) => (how === 'fail' ? p.fail(new Error('bridge down')) : p.answer('ok'))

  it('answers at once when no save is running', async () => {
    const s = scripted()
    const w = watch(s)
    await flush()
    expect(w.done).toBe(true)
    expect(s.sent).toEqual([])
  })

  it.each([
    ['both are answered', ['answer', 'answer']],
    ['the running one fails', ['fail', 'answer']],
    ['the queued one fails', ['answer', 'fail']],
  ])('answers only after the running save and the one queued behind it, when %s', async (_, outcomes) => {
    const s = scripted()
    s.save().catch(() => {})
    s.save().catch(() => {})
    const w = watch(s)
    for (const [i, how] of outcomes.entries()) {
      await flush()
      expect(w.done).toBe(false)
      outcome(s.pending[i], how)
    }
    await flush()
    expect(w.done).toBe(true)
  })

  it('a save requested while it waits is waited for too', async () => {
    const s = scripted()
    s.save()
    s.save()
    const w = watch(s)
    s.pending[0].answer('a')
    await flush()
    s.save()
    s.pending[1].answer('b')
    await flush()
    expect(s.pending).toHaveLength(3)
    expect(w.done).toBe(false)
    s.pending[2].answer('c')
    await flush()
    expect(w.done).toBe(true)
  })
})

describe('a save the bridge refuses', () => {
  it('is reported once however many requests it carried, and each request answers whether it landed', async () => {
    const reported = []
    let answer
    const save = latestOnly(() => new Promise((resolve, reject) => (answer = { resolve, reject })), { report: (e) => reported.push(e) })
    const first = save()
    const second = save()
    const third = save()
    answer.resolve()
    await flush()
    answer.reject('disk full')
    expect(await Promise.all([first, second, third])).toEqual([true, false, false])
    expect(reported).toEqual(['disk full'])
  })
})

// Each store's save through the real hosts over a bridge that refuses it: the user is told
// with the bridge's text, and no toast says the change was kept.
describe('the user hears of a refused save', () => {
  const refuse = () => {
    throw 'disk full'
  }
  const t = (key, params) => (params && Object.keys(params).length ? `${key} ${JSON.stringify(params)}` : key)
  function shell(handlers) {
    setTransport(fakeBackend({ get_images_batch: () => ({}), ensure_blurhashes: () => ({}), record_behavior_events: () => 1, ...handlers }))
    const toasts = []
    // The stores' own toasts, the way the user reads them: a change kept, or its save refused.
    useUiStore().$onAction(({ name, args: [message, type] }) => name === 'showToast' && toasts.push([toastWords(message, t), type]))
    const albums = useAlbumsStore()
    const tags = useTagsStore()
    const selected = useSelectionActionsStore()
    return { albums, tags, favorites: useFavoritesStore(), selected, toasts, app: useAppStore() }
  }

  it.each([
    ['creating an album', 'sync_set_albums', (s) => s.albums.createAlbum('旅行'), 'app.albumCreated {"name":"旅行"}'],
    ['adding a photo to an album', 'sync_set_albums', (s) => {
      useAlbumsStore().albums = [{ id: '1', name: 'A', photos: [], createdAt: 1 }]
      s.albums.addToAlbum('1', '/p/a.jpg')
    }, 'app.addedToAlbum {"name":"A"}'],
    ['tagging a photo', 'sync_set_tags', (s) => s.tags.addTag('/p/a.jpg', '猫'), 'app.tagAdded {"tag":"猫"}'],
    ['tagging the selection', 'sync_set_tags', (s) => s.tags.addTagToPhotos(['/p/a.jpg', '/p/b.jpg'], '猫'), 'app.tagAddedMany {"tag":"猫","n":2}'],
    ['favouriting a photo', 'sync_set_favorites', (s) => s.favorites.toggleFavorite('/p/a.jpg'), 'app.favorited'],
    ['favouriting the selection', 'sync_set_favorites', (s) => {
      useSearchStore().setListing([{ path: '/p/a.jpg' }, { path: '/p/b.jpg' }], { total: 2 })
      useSelectionStore().apply(['/p/a.jpg', '/p/b.jpg'])
      s.selected.favorite()
    }, 'app.batchFavorited {"n":2}'],
    ['resetting the settings', 'sync_set_settings', (s) => s.app.resetSettings(), null],
  ])('%s', async (_, command, act, success) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const kept = shell({ [command]: () => null })
    act(kept)
    await flush()
    expect(kept.toasts).toEqual(success ? [[success, 'success']] : [])
    expect(useUiStore().toasts.filter((x) => x.type === 'error')).toEqual([])

    setActivePinia(createPinia())
    const refused = shell({ [command]: refuse })
    act(refused)
    await flush()
    expect(refused.toasts.filter(([, type]) => type !== 'error')).toEqual([])
    expect(useUiStore().toasts.map((x) => [toastWords(x.message), x.type])).toEqual([['保存失败: disk full', 'error']])
    vi.restoreAllMocks()
  })
})
