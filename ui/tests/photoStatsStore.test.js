import { describe, it, expect, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import { usePhotoStatsStore } from '../src/stores/photoStats.js'
import { statRows, indexedPercent } from '../src/lib/photoStats.js'
import LibraryStatsView from '../src/components/browse/LibraryStatsView.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

const EMPTY = { totalPhotos: 0, embeddedPhotos: 0, favoritesCount: 0, cameraStats: [], lensStats: [], yearlyStats: [], monthlyStats: [], weekdayStats: [], hourlyStats: [], locationStats: [], ratingStats: [], resolutionStats: [] }
const item = (label, count) => ({ label, count })
const STATS = {
  ...EMPTY,
  totalPhotos: 12,
  embeddedPhotos: 9,
  favoritesCount: 2,
  cameraStats: [item('Canon R5', 8), item('iPhone 15', 4)],
  yearlyStats: [item('2023', 7), item('2024', 5)],
  monthlyStats: [item('2023-05', 7), item('2024-01', 5)],
  weekdayStats: [item('0', 6), item('3', 4), item('1', 2)],
  hourlyStats: [item('14', 8), item('09', 4)],
  ratingStats: [item('0', 9), item('5', 2), item('3', 1)],
  resolutionStats: [item('<2MP', 3), item('8-16MP', 9)],
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  setLocale('en-US')
})

describe('library statistics store', () => {
  it('keeps the answer, says a failure in the UI language, and keeps the last numbers it had', async () => {
    let fail = false
    setTransport(fakeBackend({ get_photo_stats: () => (fail ? Promise.reject('DB 未初始化') : STATS) }))
    const s = usePhotoStatsStore()
    await s.load()
    expect(s.stats.totalPhotos).toBe(12)
    expect(s.error).toBe('')
    fail = true
    await s.load()
    expect(s.error).toBe('Could not count the library: The library is still opening')
    expect(s.stats.totalPhotos).toBe(12)
    expect(s.loading).toBe(false)
  })

  it('takes the newest load whatever order the answers come back in', async () => {
    const answers = []
    setTransport(fakeBackend({ get_photo_stats: () => new Promise((r) => answers.push(r)) }))
    const s = usePhotoStatsStore()
    const first = s.load()
    const second = s.load()
    await flush()
    answers[1]({ ...EMPTY, totalPhotos: 2 })
    await second
    answers[0]({ ...EMPTY, totalPhotos: 1 })
    await first
    expect(s.stats.totalPhotos).toBe(2)
  })
})

describe('statistics rows', () => {
  const t = i18n.global.t
  const show = (kind) => statRows(STATS, kind, t).map((r) => `${r.label}=${r.count}@${Math.round(r.share * 100)}`)
  it.each([
    ['years newest first', 'yearlyStats', ['2024=5@71', '2023=7@100']],
    ['the busiest months stay busiest first, named as months', 'monthlyStats', ['5/2023=7@100', '1/2024=5@71']],
    ['weekdays from Monday, Sunday last', 'weekdayStats', ['Mon=2@33', 'Wed=4@67', 'Sun=6@100']],
    ['hours from midnight', 'hourlyStats', ['09:00=4@50', '14:00=8@100']],
    ['ratings from the highest, 0 as unrated', 'ratingStats', ['★★★★★=2@22', '★★★=1@11', 'Unrated=9@100']],
    ['buckets as answered', 'resolutionStats', ['<2MP=3@33', '8-16MP=9@100']],
    ['an empty list', 'lensStats', []],
  ])('%s', (_, kind, want) => {
    expect(show(kind)).toEqual(want)
  })
  it.each([
    [{ totalPhotos: 0, embeddedPhotos: 0 }, 0],
    [{ totalPhotos: 3, embeddedPhotos: 2 }, 66],
    [{ totalPhotos: 3, embeddedPhotos: 3 }, 100],
  ])('indexed share of %o is %i %', (s, want) => expect(indexedPercent(s)).toBe(want))
})

describe('library statistics panel', () => {
  it('shows the totals and a list per kind, with a note where nothing was recorded', async () => {
    setTransport(fakeBackend({ get_photo_stats: () => STATS }))
    const w = mount(LibraryStatsView, { global: { plugins: [i18n] } })
    await flush()
    expect(w.find('[data-testid="stats-total"]').text()).toBe('12Photos')
    expect(w.find('[data-testid="stats-indexed"]').text()).toBe('9With AI index (75%)')
    const list = (kind) => w.find(`[data-testid="stats-list"][data-kind="${kind}"]`)
    expect(list('cameraStats').findAll('[data-testid="stats-row"]').map((r) => r.text())).toEqual(['Canon R58', 'iPhone 154'])
    expect(list('lensStats').text()).toContain('No lens recorded')
    w.unmount()
  })

  it('a first load that fails says so, with a way to try again', async () => {
    let fail = true
    setTransport(fakeBackend({ get_photo_stats: () => (fail ? Promise.reject('boom') : EMPTY) }))
    const w = mount(LibraryStatsView, { global: { plugins: [i18n] } })
    await flush()
    expect(w.find('[data-testid="stats-error"]').text()).toContain('Could not count the library: boom')
    fail = false
    await w.find('[data-testid="stats-error"] button').trigger('click')
    await flush()
    expect(w.find('[data-testid="stats-error"]').exists()).toBe(false)
    expect(w.find('[data-testid="stats-total"]').text()).toBe('0Photos')
    w.unmount()
  })
})
