import { describe, it, expect, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent } from 'vue'
import { i18n, setLocale, t } from '../src/i18n/index.js'
import { groupedCounts } from '../src/lib/numberFormat.js'
import { keyedText, pageText } from '../src/lib/pageText.js'

afterEach(() => setLocale('zh-CN'))

describe('counts in the messages', () => {
  it.each([
    ['en-US', 'app.photoCount', { n: 950001 }, undefined, '950,001 photos', 'a large count is grouped'],
    ['en-US', 'app.photoCount', { n: 1 }, undefined, '1 photo', 'the plural case still follows the number'],
    ['en-US', 'app.photoCount', { n: 1000 }, undefined, '1,000 photos', 'grouped from four digits'],
    ['en-US', 'app.countShort', { n: 2000 }, 2000, '2,000 photos', 'an explicit plural argument'],
    ['en-US', 'app.photoCountIndexed', { n: 49792, total: 1000000 }, undefined, '49,792 / 1,000,000 indexed', 'every count of a message'],
    ['zh-CN', 'app.photoCount', { n: 49792 }, undefined, '49,792 张照片', 'Chinese groups by thousands too'],
    ['en-US', 'app.calendarStats', { year: 2024, days: '3 days', total: '9 photos' }, undefined, '2024 · 3 days · 9 photos', 'a year is no count'],
    ['en-US', 'backendText.memoryOnThisDay', { year: 2019 }, undefined, 'On this day in 2019', 'nor in a memory title'],
    ['en-US', 'results.minSimilarity', { n: 35 }, undefined, 'Min similarity: 35%', 'a small number as it was'],
  ])('%s %s %j, plural %s → %s (%s)', (locale, key, named, plural, want) => {
    setLocale(locale)
    expect(plural === undefined ? t(key, named) : t(key, named, plural)).toBe(want)
  })

  it('reaches the templates\' $t and the page texts', () => {
    setLocale('en-US')
    const Probe = defineComponent({ template: `<span>{{ $t('app.photoCount', { n: 950001 }) }}</span>` })
    const w = mount(Probe, { global: { plugins: [i18n] } })
    expect(w.text()).toBe('950,001 photos')
    expect(pageText(keyedText('app.autoIndexDone', { n: 12000 }), t)).toBe('Auto-indexed 12,000 new or changed photos')
  })

  it.each([
    [[{ n: 12 }], [{ n: 12 }], 'nothing to group: the same arguments'],
    [[{ n: 1234 }], [{ n: '1,234' }, 1234], 'the number picks the plural'],
    [[{ count: 1234, n: 5 }], [{ count: '1,234', n: 5 }, 1234], 'count before n, as vue-i18n reads them'],
    [[{ n: 1234 }, 7], [{ n: '1,234' }, 7], 'an explicit plural stays'],
    [[{ n: 1234 }, { locale: 'en-US' }], [{ n: '1,234' }, { locale: 'en-US', plural: 1234 }], 'options get the plural'],
    [[{ year: 2024, index: 1500 }], [{ year: 2024, index: 1500 }], 'no count placeholders'],
    [[['a', 1234]], [['a', 1234]], 'a list is left alone'],
  ])('%j → %j (%s)', (args, want) => expect(groupedCounts(args, 'en-US')).toEqual(want))
})
