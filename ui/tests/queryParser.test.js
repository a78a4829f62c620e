// @vitest-environment node
import { describe, it, expect, beforeEach, afterEach } from 'vitest'
import { parseSearchQuery, setKnownPlaces, setKnownPlaceProvider, ensureKnownPlaces, reloadKnownPlaces, knownPlaceList, detectPlace } from '../src/composables/queryParser.js'
import {
  festivalMapForYear,
  festivalKeyOfDate,
  festivalTier,
  formatDateLabel,
  resolveFestivalRange,
  festivalDateCacheSize,
  FESTIVAL_ALIASES,
} from '../src/composables/festivals.js'
import { setLocale } from '../src/i18n/index.js'

// Local noon keeps the local and the UTC date the same in any time zone the tests run in.
const day = (y, m, d) => new Date(Date.UTC(y, m - 1, d, 12))
const sep2024 = day(2024, 9, 1)
const dec2024 = day(2024, 12, 1)

beforeEach(() => setLocale('zh-CN'))
afterEach(() => setKnownPlaces([]))

describe('parseSearchQuery', () => {
  it.each([
    ['海边 日落', dec2024, { keyword: '海边 日落' }, 'no constraint: whitespace only tidied'],
    ['2024年春节的照片', dec2024, { keyword: '照片', year: '2024', festivalRange: { start: '2024-02-09', end: '2024-02-15' } }, 'lunar new year on 10 Feb, one day before, five after'],
    ['国庆', sep2024, { keyword: '', festivalRange: { start: '2023-10-01', end: '2023-10-07' } }, 'still to come: the previous one'],
    ['国庆', dec2024, { keyword: '', festivalRange: { start: '2024-10-01', end: '2024-10-07' } }, 'already past this year'],
    ['2023年10月1日', dec2024, { keyword: '', year: '2023', month: '10', day: '01' }, 'a full date leaves nothing'],
    ['20231108', dec2024, { keyword: '', year: '2023', month: '11', day: '08', digitDate: '20231108' }, 'eight digits spelling a day: a day the caller checks against the text'],
    ['发票 20230230', dec2024, { keyword: '发票 20230230' }, 'eight digits that are no day are no date at all'],
    ['单号120231108', dec2024, { keyword: '单号120231108' }, 'digits inside a longer number are no year'],
    ['2020中秋', dec2024, { keyword: '', year: '2020' }, 'Mid-Autumn 2020 fell on National Day: no range'],
    ['15月', dec2024, { keyword: '15月' }, 'not a month'],
    ['5月32号', dec2024, { keyword: '', month: '05' }, 'not a day, and only date words are left'],
    ['5日', dec2024, { keyword: '5日' }, 'a day needs a year or a month'],
    ['2022年', dec2024, { keyword: '', year: '2022' }, 'a year alone'],
    ['前年的猫', dec2024, { keyword: '猫', year: '2022' }, 'relative year and its particle'],
    ['今年 海边', dec2024, { keyword: '海边', year: '2024' }, 'this year'],
    ['2019年 去年', dec2024, { keyword: '', year: '2023' }, 'a relative year replaces an explicit one'],
    ['去年春节', dec2024, { keyword: '', year: '2023', festivalRange: { start: '2023-01-21', end: '2023-01-27' } }, 'the festival of the year named relatively'],
    ['red car', dec2024, { keyword: 'red car' }, 'plain ASCII'],
    ['五月 花', dec2024, { keyword: '五月 花' }, 'Chinese numerals are not months'],
    ['清明节 扫墓', day(2024, 5, 1), { keyword: '扫墓', festivalRange: { start: '2024-04-04', end: '2024-04-06' } }, 'the longer alias wins'],
  ])('%s (%s)', (q, now, want) => {
    expect(parseSearchQuery(q, now)).toEqual(want)
  })

  it('finds a place after a preposition, keeping the form typed', () => {
    setKnownPlaces(['杭州市'])
    expect(parseSearchQuery('去年5月在杭州拍的猫', dec2024)).toEqual({ keyword: '拍 猫', year: '2023', month: '05', location: '杭州' })
  })

  it.each([
    ['北京烤鸭', null, 'followed by another ideograph'],
    ['北京的雪', { location: '北京', rest: '雪' }, 'followed by 的'],
    ['雪 北京', { location: '北京', rest: '雪' }, 'at the end'],
    ['北京烤鸭和北京 雪', { location: '北京', rest: '北京烤鸭和 雪' }, 'a later occurrence qualifies'],
    ['去北京烤鸭店', { location: '北京', rest: '烤鸭店' }, 'after a preposition the beginning of the run counts'],
    ['在海边玩', null, 'no known place after the preposition, none bare'],
  ])('place in %s', (text, want) => {
    setKnownPlaces(['北京'])
    expect(detectPlace(text)).toEqual(want)
  })

  it('keeps a place-only query as a pure location filter', () => {
    setKnownPlaces(['上海市'])
    expect(parseSearchQuery('上海的', dec2024)).toEqual({ keyword: '', location: '上海' })
  })
})

describe('known places', () => {
  it('adds stripped forms after the names of their length, longest first', () => {
    setKnownPlaces(['杭州市', '广西壮族自治区', ' ', '香港特别行政区', '北京', '市', '新疆维吾尔自治区', '北京'])
    expect(knownPlaceList()).toEqual(['新疆维吾尔自治区', '广西壮族自治区', '香港特别行政区', '杭州市', '北京', '杭州', '广西', '香港', '新疆', '市'])
  })

  it('asks the provider while the list is empty and keeps the answer once it has names', async () => {
    const answers = [[], ['苏州市']]
    let calls = 0
    setKnownPlaceProvider(async () => answers[Math.min(calls++, 1)])
    await ensureKnownPlaces()
    expect(knownPlaceList()).toEqual([])
    await ensureKnownPlaces()
    expect(knownPlaceList()).toEqual(['苏州市', '苏州'])
    await ensureKnownPlaces()
    expect(calls).toBe(2)
    await reloadKnownPlaces()
    expect(calls).toBe(3)
  })

  it('a failing provider leaves the list as it was', async () => {
    setKnownPlaces(['成都'])
    setKnownPlaceProvider(async () => {
      throw 'Command get_city_footprint not found'
    })
    await reloadKnownPlaces()
    expect(knownPlaceList()).toEqual(['成都'])
    setKnownPlaceProvider(null)
  })
})

describe('festival calendar', () => {
  it('orders the 25 aliases longest first, table order within a length', () => {
    expect(FESTIVAL_ALIASES).toHaveLength(25)
    expect(FESTIVAL_ALIASES.slice(0, 3).map((a) => a.alias)).toEqual(['清明节', '劳动节', '端午节'])
    expect(FESTIVAL_ALIASES.slice(-3).map((a) => a.alias)).toEqual(['国庆', '元宵', '六一'])
    expect(FESTIVAL_ALIASES.find((a) => a.alias.length === 2).alias).toBe('元旦')
  })

  it.each([
    [2024, '2-10', 'festival.springFestival'],
    [2024, '2-9', undefined],
    [2024, '4-4', 'festival.qingming'],
    [2024, '6-10', 'festival.dragonBoat'],
    [2024, '9-17', 'festival.midAutumn'],
    [2024, '1-18', 'festival.laba'],
    [2023, '1-14', 'festival.littleNewYear'],
    [2020, '10-1', 'festival.nationalDay'],
  ])('%i %s is %s', (year, md, key) => {
    expect(festivalMapForYear(year).get(md)).toBe(key)
  })

  it('the 2020 map has no Mid-Autumn: that day was National Day', () => {
    expect([...festivalMapForYear(2020).values()]).not.toContain('festival.midAutumn')
    expect(resolveFestivalRange('festival.midAutumn', '2020', dec2024)).toBe(null)
  })

  it.each([
    [2024, 2, 10, 'festival.springFestival'],
    [2025, 4, 4, 'festival.qingming'],
    [2023, 3, 22, null],
    [2023, 2, 2, null],
    [2030, 10, 1, 'festival.nationalDay'],
  ])('festivalKeyOfDate(%i, %i, %i) is %s, computed or from the year map', (y, m, d, key) => {
    expect(festivalKeyOfDate(y, m, d)).toBe(key)
    festivalMapForYear(y)
    expect(festivalKeyOfDate(y, m, d)).toBe(key)
  })

  it('a leap month matches no festival: 2023 had a leap second month', () => {
    // Lunar 2023 leap 2-2 fell on 21 March 2023; the regular 2-2 on 21 February.
    expect(festivalKeyOfDate(2023, 2, 21)).toBe('festival.dragonHeadRaising')
    expect(festivalKeyOfDate(2023, 3, 23)).toBe(null)
  })

  it('a spring festival range crosses into the neighbouring month', () => {
    // Lunar new year 2025 on 29 January: the range runs from the 28th into February.
    expect(resolveFestivalRange('festival.springFestival', '2025', day(2026, 1, 1))).toEqual({ start: '2025-01-28', end: '2025-02-03' })
    expect(resolveFestivalRange('festival.newYear', '2025', day(2025, 6, 1))).toEqual({ start: '2025-01-01', end: '2025-01-03' })
  })

  it('tells statutory holidays from observances', () => {
    expect(festivalTier('festival.qingming')).toBe('statutory')
    expect(festivalTier('festival.qixi')).toBe('observance')
  })

  it('never holds more than 8192 single dates', () => {
    for (let i = 0; i < 9000; i++) {
      const d = new Date(Date.UTC(1960, 0, 1 + i))
      festivalKeyOfDate(d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate())
    }
    expect(festivalDateCacheSize()).toBeLessThanOrEqual(8192)
  })
})

describe('formatDateLabel', () => {
  it.each([
    ['2024/2/10 08:00:00', 'zh-CN', { short: '2024-02-10 周六', festival: '春节' }],
    ['2024-02-10', 'en-US', { short: '2024-02-10 Sat', festival: 'Spring Festival' }],
    ['2024-10-01T10:00:00', 'zh-TW', { short: '2024-10-01 週二', festival: '國慶' }],
    ['2024-03-05 09:00:00', 'zh-CN', { short: '2024-03-05 周二', festival: null }],
    ['not a date', 'zh-CN', { short: 'not a date', festival: null }],
    ['2024:02:10 08:00:00', 'zh-CN', { short: '2024:02:10 08:00:00', festival: null }],
    ['', 'zh-CN', { short: '', festival: null }],
    [null, 'zh-CN', { short: '', festival: null }],
  ])('%s in %s', (text, locale, want) => {
    setLocale(locale)
    expect(formatDateLabel(text)).toEqual(want)
  })
})
