import { describe, it, expect, beforeEach, vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { setTransport } from '../src/ipc/ipc.js'
import { useAppStore, defaultSettings } from '../src/stores/app.js'
import { useLibraryStore } from '../src/stores/library.js'
import { useUiStore } from '../src/stores/ui.js'
import { applySearchPrefs, useSearchStore, autoSearchEnabled } from '../src/stores/search.js'
import { getThumbMinPx, setThumbMinPx, nearestThumbPreset, onThumbMinPxChange, resetThumbCache } from '../src/lib/thumbSize.js'
import { chooseLocale, i18n, setLocale, t } from '../src/i18n/index.js'
import zhCN from '../src/i18n/zh-CN.js'
import zhTW from '../src/i18n/zh-TW.js'
import enUS from '../src/i18n/en-US.js'
import { fakeBackend, heldWrites } from './helpers.js'

beforeEach(() => {
  localStorage.clear()
  resetThumbCache()
  setActivePinia(createPinia())
})

describe('app store', () => {
  it('a refused reset keeps the settings the user had', async () => {
    setTransport(fakeBackend({ sync_set_settings: () => Promise.reject('disk full') }))
    const s = useAppStore()
    s.settings.theme = 'dark'
    await expect(s.resetSettings()).resolves.toBe(false)
    expect(s.settings.theme).toBe('dark')
  })

  // Saves made one after another without waiting; the back end answers the newest write first
  // and refuses the writes numbered in `refused` (0 = the first sent).
  const dark = (s) => {
    s.settings.theme = 'dark'
    return s.saveSettingsToBridge()
  }
  it.each([
    ['two changes', [dark, (s) => ((s.settings.theme = 'light'), s.saveSettingsToBridge())], [], [true, true], { theme: 'light' }, { theme: 'light' }],
    ['two changes, the first refused', [dark, (s) => ((s.settings.language = 'en-US'), s.saveSettingsToBridge())], [0], [false, true], { theme: 'dark', language: 'en-US' }, { theme: 'dark', language: 'en-US' }],
    ['a reset behind a change, refused', [dark, (s) => s.resetSettings()], [1], [true, false], { theme: 'dark' }, { theme: 'dark' }],
    ['a reset behind a refused change', [dark, (s) => s.resetSettings()], [0], [false, true], defaultSettings(), defaultSettings()],
  ])('%s: the back end keeps the newest settings', async (_, steps, refused, outcomes, stored, shown) => {
    const writes = heldWrites()
    let kept = {}
    let sent = 0
    setTransport(fakeBackend({
      sync_set_settings: ({ data }) => {
        const refuse = refused.includes(sent++)
        return writes.hold(() => (refuse ? Promise.reject('disk full') : ((kept = data), null)))
      },
    }))
    const s = useAppStore()
    const saves = steps.map((step) => step(s))
    await writes.answerNewestFirst()
    expect(await Promise.all(saves)).toEqual(outcomes)
    expect(kept).toMatchObject(stored)
    expect(s.settings).toMatchObject(shown)
  })

  // Choosing a sort field: where it starts, and what the listing then asks the back end for.
  it.each([
    ['name', true, 'name', 'asc', 'names read A to Z first'],
    ['date', false, 'datetime', 'desc', 'newest first'],
    ['dimensions', false, 'dimensions', 'desc', 'largest first'],
  ])('choosing %s starts ascending=%s and lists by %s %s (%s)', async (field, asc, sort, dir) => {
    const be = fakeBackend({ get_recent_photos: () => ({ results: [], hasMore: false }) })
    setTransport(be)
    useLibraryStore().dbCount = 5
    const search = useSearchStore()
    search.chooseSort(field)
    await search.loadDefaultPhotos()
    expect(search.sortAsc).toBe(asc)
    expect(be.calls.filter((c) => c.name === 'get_recent_photos').at(-1).args).toMatchObject({ sort, dir })
  })

  // get_db_count counts photos with a search vector, get_photo_total every row: without a
  // model the first is 0 while the library holds photos to list.
  it.each([
    [{ db: 0, total: 9 }, 0, 9, 9, true, 'basic mode: rows, no vectors'],
    [{ db: 7, total: 9 }, 7, 9, 9, true, 'vectors still being made'],
    [{ db: 5, total: 3 }, 5, 5, 5, true, 'the total never below the indexed count'],
    [{ db: 0, total: 0 }, 0, 0, 0, false, 'an empty library lists nothing'],
    [{ db: 0, total: 'fail' }, 0, 0, 0, false, 'a failed total keeps the last one'],
  ])('counts %o give indexed %i, total %i, listed %i', async ({ db, total }, indexed, photos, listed, lists) => {
    const be = fakeBackend({
      get_db_count: () => db,
      get_photo_total: () => (total === 'fail' ? Promise.reject('relational_db 未初始化') : total),
      get_recent_photos: () => ({ results: [], hasMore: false }),
    })
    setTransport(be)
    const library = useLibraryStore()
    await library.refreshCounts()
    expect([library.dbCount, library.photoTotal, library.listedCount]).toEqual([indexed, photos, listed])
    await useSearchStore().loadDefaultPhotos()
    expect(be.calls.some((c) => c.name === 'get_recent_photos')).toBe(lists)
  })

  it('a reset sends the default settings to the back end', async () => {
    const be = fakeBackend({ sync_set_settings: () => null })
    setTransport(be)
    const s = useAppStore()
    s.settings.theme = 'dark'
    await s.resetSettings()
    expect(be.calls[0].name).toBe('sync_set_settings')
    expect(be.calls[0].args.data).toMatchObject({ theme: 'auto', language: 'zh', photosPerPage: 24 })
  })

  it('a failing save keeps the values and does not reach the caller', async () => {
    setTransport(fakeBackend({}))
    const s = useAppStore()
    s.settings.language = 'en-US'
    await expect(s.saveSettingsToBridge()).resolves.toBe(false)
    expect(s.settings.language).toBe('en-US')
  })
})

describe('the sidebar toggle', () => {
  it.each([
    [1400, true, false, 'wide: the stored choice, and the toggle hides it'],
    [760, false, true, 'narrow: closed at first, and the toggle opens it over the results'],
  ])('at %i px the sidebar starts %s and the toggle makes it %s (%s)', (width, before, after) => {
    localStorage.setItem('sidebarOpen', 'true')
    const ui = useUiStore()
    ui.windowWidth = width
    expect(ui.showSidebar).toBe(before)
    ui.toggleSidebar()
    expect(ui.showSidebar).toBe(after)
    ui.toggleSidebar()
    expect(ui.showSidebar).toBe(before)
  })
})

describe('search preferences', () => {
  const list = [
    { path: 'a', similarity: 0.5 },
    { path: 'b', similarity: 0.1 },
    { path: 'c', source: 'text', similarity: 0 },
    { path: 'd', similarity: 0.3 }, // exactly the minimum stays
    { path: 'e' },
  ]
  it.each([
    [0, 0, ['a', 'b', 'c', 'd', 'e']],
    [0.3, 0, ['a', 'c', 'd']],
    [0.3, 2, ['a', 'c']],
    [0, 1, ['a']],
  ])('min %s cap %s', (min, cap, want) => {
    expect(applySearchPrefs(list, min, cap).map((x) => x.path)).toEqual(want)
  })

  it('reads numbers only and writes back keeping autoSearch', () => {
    localStorage.setItem('search_settings', JSON.stringify({ autoSearch: false, minSimilarity: 'x', resultCap: 50 }))
    const s = useSearchStore()
    expect(s.searchMinSim).toBe(0)
    expect(s.searchCap).toBe(50)
    s.setSearchPrefs(0.2, 0)
    expect(JSON.parse(localStorage.getItem('search_settings'))).toEqual({ autoSearch: false, minSimilarity: 0.2, resultCap: 0 })
    expect(autoSearchEnabled()).toBe(false)
    localStorage.setItem('search_settings', '{broken')
    expect(autoSearchEnabled()).toBe(true)
  })
})

describe('search as you type', () => {
  // A pause in typing schedules a search; a listing the user picks within that pause replaces
  // the query with its own label, and the pending search must not run on it.
  it.each([
    ['a tag listing', (s) => s.showTagResults('猫'), '/tag.jpg'],
    ['a calendar day', (s) => s.searchByDate('2024', '5', '1'), '/day.jpg'],
    ['a similar search from a photo', (s) => s.searchSimilarPath('/a.jpg'), '/like.jpg'],
  ])('%s picked during the pause keeps its list', async (_, pick, shown) => {
    vi.useFakeTimers()
    try {
      const page = (path) => ({ results: [{ path, similarity: 0.9 }], total: 1, totalMatches: 1, hasMore: false, searchId: 3 })
      const be = fakeBackend({
        get_photos_by_tag: () => page('/tag.jpg'),
        search_by_date: () => page('/day.jpg'),
        search_similar_images: () => page('/like.jpg'),
        search: () => page('/typed.jpg'),
        search_by_text: () => [],
        get_images_batch: () => ({}),
        ensure_blurhashes: () => ({}),
      })
      setTransport(be)
      useLibraryStore().dbCount = 10
      const s = useSearchStore()
      s.query = 'sunset'
      s.autoSearch()
      await pick(s)
      await vi.advanceTimersByTimeAsync(1000)
      expect(be.calls.some((c) => c.name === 'search' || c.name === 'search_by_text')).toBe(false)
      expect(s.results.map((r) => r.path)).toEqual([shown])
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('thumbnail size', () => {
  it('snaps, reads presets and the stored value, and ignores malformed storage', () => {
    expect(getThumbMinPx(97)).toBe(110)
    expect(getThumbMinPx(244)).toBe(240)
    expect(getThumbMinPx(164)).toBe(160)
    expect(getThumbMinPx('large')).toBe(200)
    localStorage.setItem('app_settings', '{not json')
    expect(getThumbMinPx()).toBe(160)
    resetThumbCache()
    localStorage.setItem('app_settings', JSON.stringify({ thumbnailSize: 'small' }))
    expect(getThumbMinPx()).toBe(120)
  })

  it('stores the value, sets --thumb-min and survives a failing listener', () => {
    localStorage.setItem('app_settings', JSON.stringify({ language: 'en-US' }))
    const seen = []
    const off1 = onThumbMinPxChange(() => {
      throw new Error('boom')
    })
    const off2 = onThumbMinPxChange((v) => seen.push(v))
    expect(setThumbMinPx(187)).toBe(190)
    expect(seen).toEqual([190])
    expect(JSON.parse(localStorage.getItem('app_settings'))).toEqual({ language: 'en-US', thumbMinPx: 190 })
    expect(document.documentElement.style.getPropertyValue('--thumb-min')).toBe('190px')
    off1()
    off2()
  })

  it.each([
    [140, 'small'],
    [180, 'medium'],
    [200, 'large'],
    [110, 'small'],
  ])('nearest preset of %s is %s', (px, want) => expect(nearestThumbPreset(px)).toBe(want))
})

describe('localisation', () => {
  it.each([
    [null, 'zh-HK', 'zh-TW'],
    [null, 'zh-SG', 'zh-CN'],
    [null, 'fr-FR', 'en-US'],
    [{ language: 'zh' }, 'en-US', 'zh-CN'],
    [{ language: 'en' }, 'zh-CN', 'en-US'],
    [{ language: 'ja' }, 'zh-TW', 'zh-TW'],
    [{ language: 'zh-TW' }, 'en-US', 'zh-TW'],
  ])('stored %j with browser %s gives %s', (stored, browser, want) => {
    expect(chooseLocale(stored, browser)).toBe(want)
  })

  it('formats placeholders and falls back to zh-CN, then to the key', () => {
    setLocale('zh-CN')
    expect(t('scan.etaMinutes', { n: 4 })).toBe('4 分钟')
    setLocale('en-US')
    expect(t('scan.etaMinutes', { n: 4 })).toBe('4m')
    expect(document.documentElement.lang).toBe('en-US')
    i18n.global.setLocaleMessage('en-US', { ...enUS, scan: { ...enUS.scan, indexing: undefined } })
    expect(t('scan.indexing')).toBe('正在索引…')
    expect(t('no.such.key')).toBe('no.such.key')
    i18n.global.setLocaleMessage('en-US', enUS)
    setLocale('zh-CN')
  })

  it('every locale holds the same keys', () => {
    const keys = (o, p = '') => Object.entries(o).flatMap(([k, v]) => (v && typeof v === 'object' ? keys(v, `${p}${k}.`) : [`${p}${k}`]))
    expect(keys(zhTW).sort()).toEqual(keys(zhCN).sort())
    expect(keys(enUS).sort()).toEqual(keys(zhCN).sort())
  })
})
