import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useTagsStore, TAGS_KEY } from '../src/stores/tags.js'
import { useFavoritesStore, FAVORITES_KEY } from '../src/stores/favorites.js'
import { useUiStore } from '../src/stores/ui.js'
import { useConfirmStore } from '../src/stores/confirm.js'
import { useBackendStore } from '../src/stores/backend.js'
import { quickTagList } from '../src/lib/quickTags.js'
import { nameCounts } from '../src/lib/tagMaps.js'
import { tagList } from '../src/composables/sidebarPanel.js'
import { ADDED_PAIRS_KEY } from '../src/composables/autoTags.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush, toastWords } from './helpers.js'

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
    // Answered, so a reload after an event leaves no retry timer to call into the next test's bridge.
    get_filter_candidates: () => ({ cameras: [], locations: [], locationTree: [] }),
    ...extra,
  })
  setTransport(be)
  return { be, state }
}

// The tags store as the window uses it, with the toasts it shows and the favourites beside it;
// its questions are answered `answer` and kept in `asked`.
function host(tags, answer = true) {
  const toasts = []
  const asked = []
  useConfirmStore().confirm = async (o) => (asked.push(o), answer)
  useUiStore().$onAction(({ name, args: [m, type] }) => name === 'showToast' && toasts.push([toastWords(m), type]))
  return { h: Object.assign(tags, { toggleFavorite: useFavoritesStore().toggleFavorite }), toasts, asked }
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
    const { h, toasts, asked } = host(tags)
    await h.deleteTag('猫')
    await flush()
    expect(asked.map((o) => [o.title, o.desc, o.danger])).toEqual([['删除标签「猫」？', '将从 200 张照片上移除这个标签，照片本身不受影响。', true]])
    expect(state.saves).toBe(1)
    expect(Object.keys(state.tags)).toHaveLength(100)
    expect(Object.values(state.tags).every((l) => l.length === 1 && l[0] === '家人')).toBe(true)
    expect(toasts).toEqual([])
  })

  // A tag deleted from the sidebar leaves every photo it was on: the user is asked once, with
  // the tag's name and its photo count, and a "no" leaves it everywhere.
  it.each([
    ['declined: the tag stays on every photo, nothing is saved', false, { '/a.jpg': ['猫'], '/b.jpg': ['猫', '海'] }, 0],
    ['confirmed: it leaves both photos', true, { '/b.jpg': ['海'] }, 1],
  ])('deleting a tag asks first, %s', async (_, answer, left, saves) => {
    setLocale('en-US')
    const { state } = bridge({ '/a.jpg': ['猫'], '/b.jpg': ['猫', '海'] }, { forget_auto_tag: () => null })
    const tags = useTagsStore()
    await tags.loadTags()
    const { h, asked } = host(tags, answer)
    expect(await h.deleteTag('猫')).toBe(answer)
    await flush()
    expect(asked.map((o) => [o.title, o.desc])).toEqual([['Delete the tag "猫"?', 'It comes off 2 photos; the photos themselves stay.']])
    expect([tags.imageTags, state.tags, state.saves]).toEqual([left, saves ? left : { '/a.jpg': ['猫'], '/b.jpg': ['猫', '海'] }, saves])
  })

  it('deleting a tag takes it out of the stored automatic results, so a reload cannot bring it back', async () => {
    const forgotten = []
    const { state } = bridge({ '/a.jpg': ['草原'] }, {
      get_auto_tags: () => (forgotten.length ? {} : { '/a.jpg': [{ name: '草原', score: 0.3 }] }),
      forget_auto_tag: (args) => { forgotten.push(args) },
      sync_get_classification_tags: () => [],
    })
    const tags = useTagsStore()
    await tags.loadTags()
    const { h } = host(tags)
    await h.deleteTag('草原')
    await flush()
    expect(forgotten).toEqual([{ name: '草原', path: null }])
    expect(state.tags).toEqual({})
    await tags.loadAutoTags()
    expect(tags.imageTags).toEqual({})
  })

  it('removing an automatic tag from one photo takes that pair out of the stored results', async () => {
    const forgotten = []
    bridge({ '/a.jpg': ['猫'] }, {
      get_auto_tags: () => ({ '/a.jpg': [{ name: '草原', score: 0.3 }], '/b.jpg': [{ name: '草原', score: 0.3 }] }),
      forget_auto_tag: (args) => { forgotten.push(args) },
      sync_get_classification_tags: () => [],
    })
    const tags = useTagsStore()
    await tags.loadTags()
    await tags.loadAutoTags()
    const { h } = host(tags)
    h.removeTag('/a.jpg', '草原')
    h.removeTag('/a.jpg', '猫')
    await flush()
    expect(forgotten).toEqual([{ name: '草原', path: '/a.jpg' }])
    expect(tags.imageTags).toEqual({ '/b.jpg': ['草原'] })
  })

  it('with the bridge unreachable, tags and favourites come from browser storage', async () => {
    localStorage.setItem(TAGS_KEY, JSON.stringify({ '/a.jpg': ['猫'] }))
    localStorage.setItem(FAVORITES_KEY, JSON.stringify(['/a.jpg']))
    setTransport(fakeBackend({}))
    const tags = useTagsStore()
    expect(await tags.loadTags()).toMatch(/not found/)
    await useFavoritesStore().loadFavorites()
    expect(tags.imageTags).toEqual({ '/a.jpg': ['猫'] })
    expect(useFavoritesStore().isFavorite('/a.jpg')).toBe(true)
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
    expect(useFavoritesStore().favoritesVersion).toBe(1)
    h.toggleFavorite('/a.jpg')
    await flush()
    expect(state.favorites).toEqual([])
    expect(toasts.map((x) => x[1])).toEqual(['success', 'info'])
    const rec = be.calls.filter((c) => c.name === 'record_behavior_events').map((c) => c.args.events[0])
    expect(rec.map((e) => [e.event, e.target, e.detail.favorite])).toEqual([['favorite_toggle', '/a.jpg', true], ['favorite_toggle', '/a.jpg', false]])
  })
})

describe('one tag onto many photos', () => {
  const P = (i) => `/p/${i}.jpg`
  const range = (n) => Array.from({ length: n }, (_, i) => P(i))
  // stored: the saved map; auto: the stored automatic results (shown, never saved). gained:
  // what the store answers and the toast counts; saved: the paths that hold the tag once saved.
  it.each([
    ['500 untagged photos: one save, one toast', { paths: range(500), gained: 500, saves: 1, saved: range(500) }],
    ['photos that have it already are not counted', { stored: { [P(0)]: ['旅行'], [P(1)]: ['猫', '旅行'] }, paths: range(5), gained: 3, saves: 1, saved: range(5) }],
    ['a tag shown only through the automatic results becomes the user\'s, uncounted', { auto: { [P(0)]: [{ name: '旅行' }], [P(1)]: [{ name: '旅行' }] }, paths: range(3), gained: 1, saves: 1, saved: range(3) }],
    ['only automatic-result holders: saved, no toast', { auto: { [P(0)]: [{ name: '旅行' }] }, paths: range(1), gained: 0, saves: 1, saved: range(1) }],
    ['every photo has it: no save, no toast', { stored: { [P(0)]: ['旅行'], [P(1)]: ['旅行'] }, paths: range(2), gained: 0, saves: 0, saved: range(2) }],
    ['repeated and empty paths count once', { paths: [P(0), P(0), '', null, P(1)], gained: 2, saves: 1, saved: range(2) }],
    ['a blank name changes nothing', { paths: range(3), tag: '  ', gained: 0, saves: 0, saved: [] }],
  ])('%s', async (_, { stored = {}, auto = {}, paths, tag = ' 旅行 ', gained, saves, saved }) => {
    const { be, state } = bridge(structuredClone(stored), { get_auto_tags: () => auto })
    const tags = useTagsStore()
    await tags.loadTags()
    await tags.loadAutoTags()
    const { h, toasts } = host(tags)
    expect(h.addTagToPhotos(paths, tag)).toBe(gained)
    await flush()
    expect(state.saves).toBe(saves)
    expect(Object.keys(state.tags).filter((p) => state.tags[p].includes('旅行')).sort()).toEqual([...saved].sort())
    expect(toasts).toEqual(gained ? [[`已为 ${gained} 张照片添加标签「旅行」`, 'success']] : [])
    expect(be.calls.filter((c) => c.name === 'record_behavior_events')).toEqual([])
  })

  it('a photo added to by hand leaves the last automatic run\'s record, with one write for all', async () => {
    bridge()
    localStorage.setItem(ADDED_PAIRS_KEY, JSON.stringify({ [P(0)]: ['旅行', '猫'], [P(1)]: ['旅行'], [P(2)]: ['猫'] }))
    const tags = useTagsStore()
    const writes = vi.spyOn(Storage.prototype, 'setItem')
    tags.addTagToPhotos(range(3), '旅行')
    expect(writes.mock.calls.filter(([k]) => k === ADDED_PAIRS_KEY)).toHaveLength(1)
    writes.mockRestore()
    expect(JSON.parse(localStorage.getItem(ADDED_PAIRS_KEY))).toEqual({ [P(0)]: ['猫'], [P(2)]: ['猫'] })
  })

  it('the English toast counts one photo in the singular', async () => {
    bridge()
    setLocale('en-US')
    const { h, toasts } = host(useTagsStore())
    h.addTagToPhotos([P(0)], 'sea')
    h.addTagToPhotos([P(0), P(1), P(2)], 'sky')
    await flush()
    expect(toasts.map(([m]) => m)).toEqual(['Tag "sea" added to 1 photo', 'Tag "sky" added to 3 photos'])
  })
})

describe('photos that left the library', () => {
  it('leave the tags, the automatic layer and the favourites at once, with no save', async () => {
    const { be } = bridge({ '/a.jpg': ['猫'], '/b.jpg': ['猫', '海'], '/c.jpg': ['海'] }, { get_auto_tags: () => ({ '/b.jpg': [{ name: '山' }] }) })
    const tags = useTagsStore()
    const favorites = useFavoritesStore()
    await tags.loadTags()
    await tags.loadAutoTags()
    favorites.favorites = ['/a.jpg', '/b.jpg']
    const before = [tags.tagsVersion, favorites.favoritesVersion]
    tags.forgetPhotos(['/b.jpg', '/gone.jpg'])
    favorites.forgetPhotos(['/b.jpg', '/gone.jpg'])
    expect(tags.imageTags).toEqual({ '/a.jpg': ['猫'], '/c.jpg': ['海'] })
    expect(favorites.favorites).toEqual(['/a.jpg'])
    expect([tags.tagsVersion, favorites.favoritesVersion]).toEqual(before.map((v) => v + 1))
    expect(JSON.parse(localStorage.getItem(TAGS_KEY))).toEqual({ '/a.jpg': ['猫'], '/c.jpg': ['海'] })
    expect(JSON.parse(localStorage.getItem(FAVORITES_KEY))).toEqual(['/a.jpg'])
    // A later change saves the map without them.
    tags.addTag('/c.jpg', '猫')
    await flush()
    expect(be.calls.filter((c) => c.name === 'sync_set_tags').map((c) => c.args.data.tags)).toEqual([{ '/a.jpg': ['猫'], '/c.jpg': ['海', '猫'] }])
  })

  // A favourites save sent before a delete can reach the back end after the delete dropped the
  // photo's row, and store it again: one more save, with what is left, follows it.
  it('a favourites save still on its way when they leave is followed by one without them', async () => {
    let answer
    const be = fakeBackend({ sync_set_favorites: () => new Promise((r) => (answer = r)) })
    setTransport(be)
    const tags = useFavoritesStore()
    tags.favorites = ['/a.jpg']
    tags.toggleFavorite('/b.jpg')
    await flush()
    tags.forgetPhotos(['/a.jpg'])
    answer(null)
    await flush()
    answer(null)
    await flush()
    expect(be.calls.filter((c) => c.name === 'sync_set_favorites').map((c) => c.args.data.favorites)).toEqual([['/a.jpg', '/b.jpg'], ['/b.jpg']])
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
    await h.autoTagLibrary()
    expect(state.tags).toEqual({ '/a.jpg': ['猫', '狗'], '/b.jpg': ['狗'] })
    expect(toasts.at(-1)).toEqual(['AI 标签已生成，共 2 张照片', 'success'])
    answer = { '/a.jpg': [{ name: '猫' }] }
    await h.autoTagLibrary()
    expect(state.tags).toEqual({ '/a.jpg': ['猫'] })
    expect(tags.aiTagNames).toEqual(['猫'])
    expect(JSON.parse(localStorage.getItem(ADDED_PAIRS_KEY))).toEqual({})
    expect(tags.autoTagLoading).toBe(false)
  })

  it('a run\'s additions are saved as automatic, until a save lands; the hand tag is not among them', async () => {
    const sent = []
    let refuse = 1
    const { state } = bridge({ '/a.jpg': ['猫'] }, {
      auto_tag: () => ({ '/a.jpg': [{ name: '猫' }, { name: '狗' }], '/b.jpg': [{ name: '狗' }] }),
      sync_set_tags: ({ data, auto }) => {
        sent.push(auto ?? null)
        // The save after the run is refused once: the next save still names the pairs.
        if (auto && refuse-- > 0) throw 'busy'
        state.tags = data.tags
      },
    })
    const tags = useTagsStore()
    await tags.loadTags()
    const { h } = host(tags)
    await h.autoTagLibrary()
    h.addTag('/c.jpg', '家人')
    await flush()
    h.addTag('/c.jpg', '旅行')
    await flush()
    const named = { tags: { '/a.jpg': ['狗'], '/b.jpg': ['狗'] } }
    expect(sent).toEqual([null, named, named, null])
    expect(state.tags).toEqual({ '/a.jpg': ['猫', '狗'], '/b.jpg': ['狗'], '/c.jpg': ['家人', '旅行'] })
  })

  it('without the AI model no run starts and the toast says the model is missing', async () => {
    const { be } = bridge({}, { get_model_state: () => ({ exists: false, clip_ready: false }), auto_tag: () => ({}) })
    const tags = useTagsStore()
    const { h, toasts } = host(tags)
    await h.autoTagLibrary()
    expect(toasts).toEqual([['生成 AI 标签需要 AI 模型，尚未安装：请先在设置 → AI 引擎中下载', 'error']])
    expect(be.calls.some((c) => c.name === 'auto_tag')).toBe(false)
  })

  it('a failed run shows its toast with the reason and clears the loading flag', async () => {
    // The command's error text, as the server answers it.
    bridge({}, { auto_tag: () => { throw 'CLIP 模型未安装，无法生成 AI 标签，请先下载 AI 模型' } })
    const tags = useTagsStore()
    const { h, toasts } = host(tags)
    await h.autoTagLibrary()
    expect(toasts).toEqual([['AI 标签生成失败: CLIP 模型未安装，无法生成 AI 标签，请先下载 AI 模型', 'error']])
    expect(tags.autoTagLoading).toBe(false)
  })
})

describe('quick tags', () => {
  const t = i18n.global.t
  it('without tags: the twelve popular searches, in order', () => {
    const q = quickTagList(nameCounts({}), [], t)
    expect(q).toHaveLength(12)
    expect(q.slice(0, 3).map((x) => x.text)).toEqual(['美食', '风景', '自拍'])
    expect(q.every((x) => x.kind === 'hot' && x.icon)).toBe(true)
  })
  it('with tags: the eight most used, ties in the order met, automatic ones marked', () => {
    const tags = { '/1': ['b', 'a'], '/2': ['a', 'c', 'd', 'e', 'f', 'g', 'h', 'i'] }
    const q = quickTagList(nameCounts(tags), ['c'], t)
    expect(q.map((x) => x.text)).toEqual(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'])
    expect(q.filter((x) => x.isAi).map((x) => x.text)).toEqual(['c'])
    expect(q[0].kind).toBe('mine')
  })
})

describe('loads again when the stored tags changed', () => {
  const loads = (be) => ['sync_get_favorites', 'sync_get_tags'].map((n) => be.calls.filter((c) => c.name === n).length)
  it('a cleared index loads the favourites and tags again while the window follows the back end, and not after it stopped', async () => {
    const { be } = bridge({}, { get_index_state: () => null, sync_get_albums: () => ({ albums: [] }), search_reset: () => null })
    const backend = useBackendStore()
    backend.start()
    await flush()
    const before = loads(be)
    be.emit('bridge:watch:IndexState', { db_count: 0, cleared: true })
    await flush()
    expect(loads(be)).toEqual(before.map((n) => n + 1))
    be.emit('bridge:watch:IndexState', { db_count: 0, cleared: false })
    await flush()
    backend.stop()
    be.emit('bridge:watch:IndexState', { db_count: 0, cleared: true })
    await flush()
    expect(loads(be)).toEqual(before.map((n) => n + 1))
  })

  // The back end's events are the backend store's, which hands the reload to the tags store.
  it.each([
    ['a backup import', 'backup-imported', null],
    ['photos moved on disk', 'photos-moved', { from: ['/a.jpg'], to: ['/b.jpg'] }],
  ])('%s loads the favourites and tags again while the window listens, and not after it stopped', async (_, event, payload) => {
    const { be } = bridge()
    const backend = useBackendStore()
    await backend.listenEvents()
    const before = loads(be)
    be.emit(event, payload)
    await flush()
    expect(loads(be)).toEqual(before.map((n) => n + 1))
    backend.stop()
    be.emit(event, payload)
    await flush()
    expect(loads(be)).toEqual(before.map((n) => n + 1))
  })

  // A folder moved on disk: the back end moved the rows and the stored results, and a tag
  // counts the photos it opens (four), not the old paths beside the new ones (eight); the
  // automatic tag shown only from the stored results stays on its photo, unsaved, through the
  // tags loaded again after the move; the favourites follow too, and nothing is saved for it.
  it('photos moved on disk are counted once, under their new paths', async () => {
    const old = ['/t/1.jpg', '/t/2.jpg', '/t/3.jpg', '/t/4.jpg']
    const moved = old.map((p) => p.replace('/t/', '/trips/杭州/'))
    const { be, state } = bridge(Object.fromEntries(old.map((p) => [p, ['杭州之旅']])), {
      get_auto_tags: () => ({ '/t/1.jpg': [{ name: '湖泊', score: 0.3 }] }),
    })
    state.favorites = ['/t/2.jpg', '/x.jpg']
    const tags = useTagsStore()
    const favorites = useFavoritesStore()
    const backend = useBackendStore()
    await backend.listenEvents()
    await favorites.loadFavorites()
    await tags.loadTags()
    await tags.loadAutoTags()
    state.tags = Object.fromEntries(moved.map((p) => [p, ['杭州之旅']]))
    state.favorites = [moved[1], '/x.jpg']
    be.emit('photos-moved', { from: old, to: moved })
    await flush()
    expect(tagList(tags.imageTags, tags.aiTagNames)).toEqual([
      { name: '杭州之旅', count: 4, isAi: false },
      { name: '湖泊', count: 1, isAi: true },
    ])
    expect(tags.imageTags[moved[0]]).toEqual(['杭州之旅', '湖泊'])
    expect(Object.keys(tags.imageTags).sort()).toEqual([...moved].sort())
    expect(favorites.favorites).toEqual([moved[1], '/x.jpg'])
    expect(be.calls.filter((c) => c.name === 'sync_set_tags' || c.name === 'sync_set_favorites')).toEqual([])
    tags.addTag(moved[3], '西湖')
    await flush()
    const sent = be.calls.filter((c) => c.name === 'sync_set_tags').at(-1).args.data.tags
    expect(Object.keys(sent).sort()).toEqual([...moved].sort())
    expect(sent[moved[0]]).toEqual(['杭州之旅'])
    // Taken on by hand in another window: the stored list holds it, the layer lets it go.
    state.tags = { ...state.tags, [moved[0]]: ['杭州之旅', '湖泊'] }
    await tags.loadTags()
    tags.addTag(moved[2], '西湖')
    await flush()
    expect(be.calls.filter((c) => c.name === 'sync_set_tags').at(-1).args.data.tags[moved[0]]).toEqual(['杭州之旅', '湖泊'])
  })

  // Counting the names over a large tagged library is a long task: the quick tags and the
  // sidebar share one count a change of the map, and new automatic names only mark them.
  it('the names are counted once a change of the map, not again for the automatic names', async () => {
    const { be, state } = bridge({ '/a.jpg': ['海边', '票据'], '/b.jpg': ['海边'] }, { get_auto_tags: () => ({}), sync_get_classification_tags: () => ['票据'] })
    const tags = useTagsStore()
    await tags.loadTags()
    const counts = tags.tagCounts
    expect([...counts]).toEqual([['海边', 2], ['票据', 1]])
    await tags.loadAutoTags()
    expect(tags.tagCounts).toBe(counts)
    expect(tags.quickTags.map((q) => [q.text, q.isAi])).toEqual([['海边', false], ['票据', true]])
    state.tags = { '/a.jpg': ['票据'], '/b.jpg': [] }
    await tags.loadTags()
    expect([...tags.tagCounts]).toEqual([['票据', 1]])
    expect(be.calls.filter((c) => c.name === 'sync_set_tags')).toEqual([])
  })

  // Files deleted on disk (or a folder removed) leave the library by the back end's own road:
  // their tags, the automatic ones shown only from the stored results too, stop counting.
  it('photos removed by the back end leave the tag counts and the favourites, and nothing is saved', async () => {
    const { be, state } = bridge({ '/a.jpg': ['海边'], '/b.jpg': ['海边'] }, {
      get_auto_tags: () => ({ '/a.jpg': [{ name: '大海', score: 0.3 }], '/c.jpg': [{ name: '大海', score: 0.3 }] }),
    })
    state.favorites = ['/a.jpg', '/c.jpg']
    const tags = useTagsStore()
    const favorites = useFavoritesStore()
    await useBackendStore().listenEvents()
    await favorites.loadFavorites()
    await tags.loadTags()
    await tags.loadAutoTags()
    be.emit('photos-removed', { paths: ['/a.jpg'], total: 2 })
    await flush()
    expect(tagList(tags.imageTags, tags.aiTagNames)).toEqual([
      { name: '大海', count: 1, isAi: true },
      { name: '海边', count: 1, isAi: false },
    ])
    expect(favorites.favorites).toEqual(['/c.jpg'])
    expect(be.calls.filter((c) => c.name === 'sync_set_tags' || c.name === 'sync_set_favorites')).toEqual([])
  })

  // The window's teardown may come before the last listener is in: none may stay behind.
  it('a stop while the backend store binds its listeners leaves none behind', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { be } = bridge()
    const backend = useBackendStore()
    const binding = backend.listenEvents()
    backend.stop()
    await binding
    await flush()
    const calls = be.calls.length
    for (const [event, payload] of [
      ['backup-imported', null],
      ['photos-moved', { from: ['/a.jpg'], to: ['/b.jpg'] }],
      ['embed-progress', { is_running: false, db_count: 3 }],
    ])
      be.emit(event, payload)
    await flush()
    expect(be.calls.slice(calls).map((c) => c.name)).toEqual([])
  })
})
