import { describe, it, expect, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useTagsStore, TAGS_KEY, FAVORITES_KEY } from '../src/stores/tags.js'
import { createTagsHost, quickTagList } from '../src/composables/tagsHost.js'
import { ADDED_PAIRS_KEY } from '../src/composables/autoTags.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => {
  setLocale('zh-CN')
  localStorage.clear()
  setActivePinia(createPinia())
})

// A bridge that keeps what is saved, so each test can read the stored tags back.
function bridge(stored = {}, extra = {}) {
  const state = { tags: stored, favorites: [], saves: 0 }
  const be = fakeBackend({
    sync_get_tags: () => ({ tags: state.tags }),
    sync_set_tags: ({ data }) => {
      state.saves++
      state.tags = data.tags
    },
    sync_get_favorites: () => ({ favorites: state.favorites }),
    sync_set_favorites: ({ data }) => {
      state.favorites = data.favorites
    },
    record_behavior_events: () => 1,
    ...extra,
  })
  setTransport(be)
  return { be, state }
}

function host(tags) {
  const toasts = []
  const h = createTagsHost({ tags, t: i18n.global.t, showToast: (m, type) => toasts.push([m, type]), whenIdle: (fn) => fn() })
  return { h, toasts }
}

describe('tags and favourites store', () => {
  it('adds, removes and deletes tags with one save each; a repeated tag changes nothing', async () => {
    const { state } = bridge()
    const tags = useTagsStore()
    const { h, toasts } = host(tags)
    h.addTag('/a.jpg', '旅行')
    h.addTag('/a.jpg', '旅行')
    h.addTag('/b.jpg', '旅行')
    await flush()
    expect(state.tags).toEqual({ '/a.jpg': ['旅行'], '/b.jpg': ['旅行'] })
    expect(state.saves).toBe(2)
    expect(toasts).toEqual([['已添加标签「旅行」', 'success'], ['已添加标签「旅行」', 'success']])
    h.removeTag('/a.jpg', '旅行')
    await flush()
    expect(state.tags).toEqual({ '/b.jpg': ['旅行'] })
    expect(toasts.at(-1)).toEqual(['已移除标签「旅行」', 'info'])
    expect(JSON.parse(localStorage.getItem(TAGS_KEY))).toEqual({ '/b.jpg': ['旅行'] })
  })

  it('saves land in order: a slow first save is never overtaken by a later one', async () => {
    const sent = []
    let release = null
    setTransport(fakeBackend({
      sync_set_tags: async ({ data }) => {
        sent.push(data.tags)
        if (sent.length === 1) await new Promise((r) => (release = r))
      },
    }))
    const tags = useTagsStore()
    tags.addTag('/a.jpg', '家人')
    tags.addTag('/a.jpg', '旅行')
    tags.addTag('/a.jpg', '生日')
    await flush()
    expect(sent).toHaveLength(1)
    release()
    await flush()
    expect(sent).toEqual([{ '/a.jpg': ['家人'] }, { '/a.jpg': ['家人', '旅行', '生日'] }])
    expect(JSON.parse(localStorage.getItem(TAGS_KEY))).toEqual({ '/a.jpg': ['家人', '旅行', '生日'] })
  })

  it('deleting a tag on 200 photos takes it off all of them with one save and no toast', async () => {
    const many = Object.fromEntries(Array.from({ length: 200 }, (_, i) => [`/p/${i}.jpg`, i % 2 ? ['猫', '家人'] : ['猫']]))
    const { state } = bridge(many)
    const tags = useTagsStore()
    await tags.loadTags()
    const { h, toasts } = host(tags)
    h.deleteTag('猫')
    await flush()
    expect(state.saves).toBe(1)
    expect(Object.keys(state.tags)).toHaveLength(100)
    expect(Object.values(state.tags).every((l) => l.length === 1 && l[0] === '家人')).toBe(true)
    expect(toasts).toEqual([])
  })

  it('with the bridge unreachable, tags and favourites come from browser storage', async () => {
    localStorage.setItem(TAGS_KEY, JSON.stringify({ '/a.jpg': ['猫'] }))
    localStorage.setItem(FAVORITES_KEY, JSON.stringify(['/a.jpg']))
    setTransport(fakeBackend({}))
    const tags = useTagsStore()
    expect(await tags.loadTags()).toMatch(/not found/)
    await tags.loadFavorites()
    expect(tags.imageTags).toEqual({ '/a.jpg': ['猫'] })
    expect(tags.isFavorite('/a.jpg')).toBe(true)
  })

  it('a late load keeps a change made meanwhile, the loaded path list replacing the held one', async () => {
    bridge({ '/a.jpg': ['旧'], '/b.jpg': ['海'] })
    const tags = useTagsStore()
    tags.imageTags = { '/a.jpg': ['新'], '/c.jpg': ['山'] }
    await tags.loadTags()
    expect(tags.imageTags).toEqual({ '/a.jpg': ['旧'], '/b.jpg': ['海'], '/c.jpg': ['山'] })
  })

  it('toggles a favourite with its toast, save and behaviour record', async () => {
    const { be, state } = bridge()
    const tags = useTagsStore()
    const { h, toasts } = host(tags)
    h.toggleFavorite('/a.jpg')
    await flush()
    expect(state.favorites).toEqual(['/a.jpg'])
    expect(tags.favoritesVersion).toBe(1)
    h.toggleFavorite('/a.jpg')
    await flush()
    expect(state.favorites).toEqual([])
    expect(toasts.map((x) => x[1])).toEqual(['success', 'info'])
    const rec = be.calls.filter((c) => c.name === 'record_behavior_events').map((c) => c.args.events[0])
    expect(rec.map((e) => [e.event, e.target, e.detail.favorite])).toEqual([['favorite_toggle', '/a.jpg', true], ['favorite_toggle', '/a.jpg', false]])
  })
})

describe('automatic tags in the store', () => {
  it('the stored results are shown at start-up but never saved; a hand add makes the pair the user\'s', async () => {
    const { state } = bridge({ '/a.jpg': ['猫'] }, {
      get_auto_tags: () => ({ '/a.jpg': [{ name: '大海', score: 0.3 }], '/b.jpg': [{ name: '山脉', score: 0.3 }] }),
      sync_get_classification_tags: () => ['票据'],
    })
    const tags = useTagsStore()
    await tags.loadTags()
    await tags.loadAutoTags()
    expect(tags.imageTags).toEqual({ '/a.jpg': ['猫', '大海'], '/b.jpg': ['山脉'] })
    expect(tags.aiTagNames).toEqual(['大海', '山脉', '票据'])
    const { h } = host(tags)
    h.addTag('/c.jpg', '家人')
    await flush()
    expect(state.tags).toEqual({ '/a.jpg': ['猫'], '/c.jpg': ['家人'] })
    h.addTag('/b.jpg', '山脉')
    await flush()
    expect(state.tags).toEqual({ '/a.jpg': ['猫'], '/c.jpg': ['家人'], '/b.jpg': ['山脉'] })
  })

  it('generating twice keeps a hand tag the run also gives and drops the first run\'s own pairs', async () => {
    let answer = { '/a.jpg': [{ name: '猫' }, { name: '狗' }], '/b.jpg': [{ name: '狗' }] }
    const { state } = bridge({ '/a.jpg': ['猫'] }, { auto_tag: (args) => (expect(args).toEqual({ topK: 5, threshold: 0.27 }), answer) })
    const tags = useTagsStore()
    await tags.loadTags()
    const { h, toasts } = host(tags)
    await h.generateAutoTags()
    expect(state.tags).toEqual({ '/a.jpg': ['猫', '狗'], '/b.jpg': ['狗'] })
    expect(toasts.at(-1)).toEqual(['AI 标签已生成，共 2 张照片', 'success'])
    answer = { '/a.jpg': [{ name: '猫' }] }
    await h.generateAutoTags()
    expect(state.tags).toEqual({ '/a.jpg': ['猫'] })
    expect(tags.aiTagNames).toEqual(['猫'])
    expect(JSON.parse(localStorage.getItem(ADDED_PAIRS_KEY))).toEqual({})
    expect(tags.autoTagLoading).toBe(false)
  })

  it('a failed run shows its toast and clears the loading flag', async () => {
    bridge({}, { auto_tag: () => { throw new Error('向量库为空') } })
    const tags = useTagsStore()
    const { h, toasts } = host(tags)
    await h.generateAutoTags()
    expect(toasts).toEqual([['AI 标签生成失败', 'error']])
    expect(tags.autoTagLoading).toBe(false)
  })
})

describe('quick tags', () => {
  const t = i18n.global.t
  it('without tags: the twelve popular searches, in order', () => {
    const q = quickTagList({}, [], t)
    expect(q).toHaveLength(12)
    expect(q.slice(0, 3).map((x) => x.text)).toEqual(['美食', '风景', '自拍'])
    expect(q.every((x) => x.kind === 'hot' && x.icon)).toBe(true)
  })
  it('with tags: the eight most used, ties in the order met, automatic ones marked', () => {
    const tags = { '/1': ['b', 'a'], '/2': ['a', 'c', 'd', 'e', 'f', 'g', 'h', 'i'] }
    const q = quickTagList(tags, ['c'], t)
    expect(q.map((x) => x.text)).toEqual(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'])
    expect(q.filter((x) => x.isAi).map((x) => x.text)).toEqual(['c'])
    expect(q[0].kind).toBe('mine')
  })
})
