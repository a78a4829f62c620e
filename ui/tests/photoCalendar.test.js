import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import PhotoCalendar from '../src/components/PhotoCalendar.vue'
import { i18n, setLocale } from '../src/i18n/index.js'
import { setTransport } from '../src/ipc/ipc.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => setActivePinia(createPinia()))

async function calendar(locale) {
  setLocale(locale)
  setTransport(fakeBackend({ get_photo_dates: () => ({ '2024-02-10': 1, '2024-05-01': 1 }) }))
  const w = mount(PhotoCalendar, { global: { plugins: [i18n] } })
  await flush()
  return w
}

describe('the year the calendar opens at', () => {
  it("a day's year on the way back from its photos, the newest otherwise", async () => {
    setLocale('en-US')
    setTransport(fakeBackend({ get_photo_dates: () => ({ '2024-02-10': 1, '2021-05-01': 1 }) }))
    const stats = async (props) => {
      const w = mount(PhotoCalendar, { props, global: { plugins: [i18n] } })
      await flush()
      const text = w.find('[data-test="calendar-stats"]').text()
      w.unmount()
      return text
    }
    expect(await stats({})).toMatch(/^2024 /)
    expect(await stats({ openAt: 2021 })).toMatch(/^2021 /)
    expect(await stats({ openAt: 2019 })).toMatch(/^2024 /)
  })

  it("the sidebar's way back from a calendar day names that day's year, a fresh opening none", async () => {
    setTransport(fakeBackend({ search_by_date: () => ({ results: [], total: 0 }), get_photos_by_date: () => ({ results: [], total: 0 }) }))
    const { useSidebarStore } = await import('../src/stores/sidebar.js')
    const nav = useSidebarStore()
    nav.toggleCalendar()
    nav.searchByDate('2021', '05', '01')
    expect(nav.tab).toBe('timeline')
    nav.backToCalendar()
    expect([nav.tab, nav.calendarYear]).toEqual(['calendar', 2021])
    nav.toggleCalendar()
    nav.toggleCalendar()
    expect(nav.calendarYear).toBe(null)
  })
})

describe("the photo calendar's header", () => {
  it.each([
    ['zh-CN', '拍摄日历', '2024年 · 2 天 · 2 张'],
    ['zh-TW', '拍攝日曆', '2024年 · 2 天 · 2 張'],
    ['en-US', 'Photo calendar', '2024 · 2 days · 2 photos'],
  ])('%s: the title and the year in the count', async (locale, title, stats) => {
    const w = await calendar(locale)
    expect(w.find('.cal-title').text()).toBe(title)
    expect(w.find('[data-test="calendar-stats"]').text()).toBe(stats)
    w.unmount()
  })
  it('the legend comes before the months, clear of the activity bar at the foot', async () => {
    const w = await calendar('en-US')
    const legend = w.find('[data-test="calendar-legend"]').element
    const months = w.find('.cal-months').element
    expect(legend.compareDocumentPosition(months) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy()
    w.unmount()
  })
})
