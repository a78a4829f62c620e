import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import SmartAlbumEditor from '../src/components/albums/SmartAlbumEditor.vue'
import { createCommands } from '../src/ipc/commands.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { rowCondition, rowOfType, initialRows, rowsRuleJson, freshRow } from '../src/composables/smartAlbumRows.js'
import { flush } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))
afterEach(() => vi.useRealTimers())

describe('editor rows as rule conditions', () => {
  it.each([
    ['relative_date', { value: 14 }, { type: 'relative_date', days: 14 }],
    ['relative_date', { value: 0 }, { type: 'relative_date', days: 30 }],
    ['relative_date', { value: '' }, { type: 'relative_date', days: 30 }],
    ['date_range', { start: '2024-01-01', end: '' }, { type: 'date_range', start: '2024-01-01', end: '' }],
    ['year', { year: '' }, { type: 'year', year: 0 }],
    ['month', { year: 2025, month: 3 }, { type: 'month', year: 2025, month: 3 }],
    ['rating_min', { value: 'x' }, { type: 'rating_min', value: 0 }],
    ['rating_max', { value: 0 }, { type: 'rating_max', value: 0 }],
    ['favorite', { value: 'ignored' }, { type: 'favorite' }],
    ['location', { value: '杭州' }, { type: 'location', keyword: '杭州' }],
    ['location', { value: 'Hangzhou' }, { type: 'location', keyword: '杭州市' }],
    ['camera', { value: 'X100' }, { type: 'camera', model: 'X100' }],
    ['tag', { value: '猫' }, { type: 'tag', name: '猫' }],
    ['color', { color: '#E74C3C' }, { type: 'color', r: 231, g: 76, b: 60, tolerance: 100 }],
    ['color', { color: '2ecc71' }, { type: 'color', r: 46, g: 204, b: 113, tolerance: 100 }],
    ['color', { color: '#fff' }, null],
  ])('%s %j', (type, fields, want) => {
    expect(rowCondition({ ...freshRow(type), ...fields })).toEqual(want)
  })

  it('a lone colour row that is not six hex digits leaves the rule without conditions', () => {
    expect(rowsRuleJson([{ ...freshRow('color'), color: 'red' }], false)).toBe('{"conditions":[],"match_all":false}')
  })

  it.each([
    ['month', { year: 2025, month: 3 }],
    ['year', { year: 2025 }],
    ['rating_min', { value: 4 }],
    ['rating_max', { value: 2 }],
    ['relative_date', { value: 30 }],
    ['color', { color: '#3498db' }],
    ['tag', { value: '' }],
  ])('switching a row to %s in March 2025 fills %j', (type, want) => {
    expect(rowOfType(type, new Date(2025, 2, 14))).toMatchObject({ type, ...want })
  })

  it('starting rows keep known types overlaid on a fresh row; none kept gives one 30-day row', () => {
    expect(initialRows([{ type: 'nope' }, { type: 'camera', value: 'X' }, { type: 'color', color: '#e74c3c' }])).toEqual([
      { ...freshRow('camera'), value: 'X' },
      { ...freshRow('color'), color: '#e74c3c' },
    ])
    expect(initialRows([{ type: 'nope' }])).toEqual([freshRow('relative_date')])
  })
})

function editor(handlers, props = {}) {
  const calls = []
  const cmds = createCommands(async (name, args) => {
    calls.push({ name, args })
    const h = handlers[name]
    return typeof h === 'function' ? h(args) : h
  })
  const w = mount(SmartAlbumEditor, {
    props: { visible: true, cmds, ...props },
    global: { plugins: [i18n] },
    attachTo: document.body,
  })
  const previews = () => calls.filter((c) => c.name === 'preview_smart_album')
  return { w, calls, previews }
}
const q = (sel) => document.body.querySelector(sel)
const qa = (sel) => [...document.body.querySelectorAll(sel)]

describe('smart-album editor', () => {
  it('the camera and place fields give the library\'s own values as examples and choices', async () => {
    const { w } = editor({ preview_smart_album: 0, get_filter_candidates: { cameras: ['Canon EOS R5', 'Apple iPhone 13'], locations: ['杭州', '上海'] } }, {
      initialConditions: [{ type: 'camera', value: '' }, { type: 'location', value: '' }],
    })
    await flush()
    const [camera, place] = qa('[data-testid="smart-row-text"]')
    expect(camera.getAttribute('placeholder')).toBe('相机型号或其中一部分，如：Canon EOS R5')
    expect(place.getAttribute('placeholder')).toBe('地点关键词，如：杭州')
    expect(qa('#smart-camera-choices option').map((o) => o.value)).toEqual(['Canon EOS R5', 'Apple iPhone 13'])
    expect(qa('#smart-place-choices option').map((o) => o.value)).toEqual(['杭州', '上海'])
    w.unmount()
  })

  it('without the library\'s values the examples are common ones, the place in the UI\'s language', async () => {
    setLocale('en-US')
    const { w } = editor({ preview_smart_album: 0, get_filter_candidates: () => Promise.reject('no library') }, {
      initialConditions: [{ type: 'camera', value: '' }, { type: 'location', value: '' }],
    })
    await flush()
    const [camera, place] = qa('[data-testid="smart-row-text"]')
    expect(camera.getAttribute('placeholder')).toBe('Camera model or part of it, e.g. iPhone')
    expect(place.getAttribute('placeholder')).toBe('Place keyword, e.g. Hangzhou')
    w.unmount()
    setLocale('zh-CN')
  })

  it('counts after opening, then once for three quick edits, showing the latest count', async () => {
    vi.useFakeTimers()
    let n = 0
    const { w, previews } = editor({ preview_smart_album: () => ++n * 10 }, { initialName: '近期', initialConditions: [{ type: 'camera', value: 'X' }] })
    await vi.advanceTimersByTimeAsync(100)
    expect(previews()).toHaveLength(1)
    expect(JSON.parse(previews()[0].args.ruleJson)).toEqual({ conditions: [{ type: 'camera', model: 'X' }], match_all: true })
    expect(q('[data-testid="smart-count"]').dataset.count).toBe('10')
    expect(q('[data-testid="smart-name"]').value).toBe('近期')
    const text = q('[data-testid="smart-row-text"]')
    for (const v of ['XT', 'XT3', 'XT30']) {
      text.value = v
      text.dispatchEvent(new Event('input'))
      await nextTick()
      await vi.advanceTimersByTimeAsync(100)
    }
    expect(previews()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(400)
    expect(previews()).toHaveLength(2)
    expect(JSON.parse(previews()[1].args.ruleJson).conditions).toEqual([{ type: 'camera', model: 'XT30' }])
    expect(q('[data-testid="smart-count"]').textContent).toContain('20')
    w.unmount()
  })

  it('an invalid rule shows the back end text in the count line and editing goes on', async () => {
    vi.useFakeTimers()
    const { w } = editor({ preview_smart_album: () => Promise.reject('规则 JSON 无效: bad') })
    await vi.advanceTimersByTimeAsync(100)
    expect(q('[data-testid="smart-count"]').dataset.state).toBe('error')
    expect(q('[data-testid="smart-count"]').textContent).toContain('规则 JSON 无效: bad')
    q('[data-testid="smart-add"]').click()
    await nextTick()
    expect(qa('[data-testid="smart-row"]')).toHaveLength(2)
    w.unmount()
  })

  it('refuses a blank name and an empty rule list before asking the back end', async () => {
    const { w, calls } = editor({ preview_smart_album: 0 })
    q('[data-testid="smart-create"]').click()
    await nextTick()
    expect(q('[data-testid="smart-name-error"]').textContent).toBe('请输入名称')
    const name = q('[data-testid="smart-name"]')
    name.value = '空'
    name.dispatchEvent(new Event('input'))
    q('[data-testid="smart-row-remove"]').click()
    await nextTick()
    q('[data-testid="smart-create"]').click()
    await nextTick()
    expect(q('[data-testid="smart-conditions-error"]')).not.toBeNull()
    expect(calls.filter((c) => c.name === 'create_smart_album')).toEqual([])
    w.unmount()
  })

  it('creates with the trimmed name, the rule and the sparkles icon; a failure keeps the rows', async () => {
    let fail = true
    const { w, calls } = editor({
      preview_smart_album: 3,
      create_smart_album: () => (fail ? Promise.reject('数据库未初始化') : 'id-1'),
    }, { initialName: '  五星  ', initialConditions: [{ type: 'rating_min', value: 5 }] })
    q('[data-testid="smart-match-any"]').click()
    await nextTick()
    q('[data-testid="smart-create"]').click()
    await vi.waitFor(() => expect(q('[data-testid="smart-count"]').textContent).toContain('数据库未初始化'))
    expect(w.emitted('created')).toBeUndefined()
    expect(qa('[data-testid="smart-row"]')).toHaveLength(1)
    fail = false
    q('[data-testid="smart-create"]').click()
    await vi.waitFor(() => expect(w.emitted('created')).toHaveLength(1))
    expect(w.emitted('update:visible')).toEqual([[false]])
    const sent = calls.filter((c) => c.name === 'create_smart_album').at(-1).args
    expect(sent).toEqual({ name: '五星', ruleJson: '{"conditions":[{"type":"rating_min","value":5}],"match_all":false}', icon: 'sparkles' })
    w.unmount()
  })

  // The back end's rules know an upper bound on the rating as well as a lower one.
  it.each([
    ['zh-CN', '最高评分', '及以下'],
    ['en-US', 'Maximum rating', 'and below'],
    ['zh-TW', '最高評分', '及以下'],
  ])('offers "rating at most" in %s and sends it with the stars picked', async (locale, label, unit) => {
    setLocale(locale)
    const { w, calls } = editor({ preview_smart_album: 1, create_smart_album: 'id-1' }, { initialName: 'low' })
    const select = q('[data-testid="smart-row-type"]')
    expect([...select.options].find((o) => o.value === 'rating_max')?.textContent).toBe(label)
    select.value = 'rating_max'
    select.dispatchEvent(new Event('change'))
    await nextTick()
    expect(q('[data-testid="smart-row"]').textContent).toContain(unit)
    q('[data-testid="smart-row-stars"] [data-star="1"]').click()
    await nextTick()
    q('[data-testid="smart-create"]').click()
    await vi.waitFor(() => expect(w.emitted('created')).toHaveLength(1))
    expect(calls.find((c) => c.name === 'create_smart_album').args.ruleJson).toBe('{"conditions":[{"type":"rating_max","value":1}],"match_all":true}')
    w.unmount()
  })

  it('changing a row type resets it and says when the semantic part was dropped', async () => {
    const { w } = editor({ preview_smart_album: 0 }, { droppedSemantic: true })
    expect(q('[data-testid="smart-dropped-semantic"]')).not.toBeNull()
    const select = q('[data-testid="smart-row-type"]')
    select.value = 'month'
    select.dispatchEvent(new Event('change'))
    await nextTick()
    const now = new Date()
    expect(q('[data-testid="smart-row-year"]').value).toBe(String(now.getFullYear()))
    expect(q('[data-testid="smart-row-month"]').value).toBe(String(now.getMonth() + 1))
    w.unmount()
  })
})
