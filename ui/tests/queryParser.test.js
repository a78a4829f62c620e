import { describe, it, expect } from 'vitest'
import { parseSearchQuery, setKnownPlaces } from '../src/composables/queryParser.js'

const now = new Date(2025, 5, 1)

describe('parseSearchQuery', () => {
  it.each([
    ['海边 日落', { keyword: '海边 日落' }],
    ['2023 猫', { keyword: '猫', year: '2023' }],
    ['2023年5月的猫', { keyword: '猫', year: '2023', month: '05' }],
    ['去年5月3日 烟花', { keyword: '烟花', year: '2024', month: '05', day: '03' }],
    ['今年 海边', { keyword: '海边', year: '2025' }],
    ['beach 12345', { keyword: 'beach 12345' }],
    ['red car', { keyword: 'red car' }],
  ])('%s', (q, want) => {
    expect(parseSearchQuery(q, now)).toEqual(want)
  })

  it('finds the longest known place and its stripped form', () => {
    setKnownPlaces(['杭州市', '广西壮族自治区', '西湖区'])
    expect(parseSearchQuery('在杭州拍的猫', now)).toEqual({ keyword: '拍的猫', location: '杭州' })
    expect(parseSearchQuery('广西 山水', now)).toEqual({ keyword: '山水', location: '广西' })
    expect(parseSearchQuery('杭州市西湖区 荷花', now).location).toBe('杭州市')
    setKnownPlaces([])
  })
})
