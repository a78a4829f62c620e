import { describe, it, expect, beforeEach } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { setTransport } from '../src/ipc/ipc.js'
import { useAppStore } from '../src/stores/app.js'
import { useLibraryStore } from '../src/stores/library.js'
import { applySearchPrefs, useSearchStore, autoSearchEnabled } from '../src/stores/search.js'
import { getThumbMinPx, setThumbMinPx, nearestThumbPreset, onThumbMinPxChange, resetThumbCache } from '../src/stores/thumbSize.js'
import { chooseLocale, i18n, setLocale, t } from '../src/i18n/index.js'
import zhCN from '../src/i18n/zh-CN.js'
import zhTW from '../src/i18n/zh-TW.js'
import enUS from '../src/i18n/en-US.js'
import { fakeBackend } from './helpers.js'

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

  // Choosing a sort field: where it starts, and what the listing then asks the back end for.
  it.each([
    ['name', true, 'path', 'asc', 'names read A to Z first'],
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
