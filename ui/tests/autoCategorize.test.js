import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import AutoCategorizePanel from '../src/components/AutoCategorizePanel.vue'
import { i18n, setLocale } from '../src/i18n/index.js'
import { setTransport } from '../src/ipc/ipc.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))

const result = (preview, applied = 0) => ({
  scanned: 3, matched: 2, applied,
  perCategory: { 票据: 1, 证件: 1 },
  samples: [
    { path: 'C:\\p\\r.jpg', categories: ['票据'], sampleText: '发票' },
    { path: '/p/c.jpg', categories: ['证件'], sampleText: 'id card' },
  ],
  preview,
})

describe('auto-categorise panel', () => {
  it('previews, filters by chip, applies, undoes and follows the background run', async () => {
    const be = fakeBackend({
      get_auto_categorize_state: () => ({ running: false, done: 0, applied: 0 }),
      auto_categorize_preview: () => result(true),
      auto_categorize_apply: () => result(false, 2),
      undo_auto_categorize: () => 2,
      start_auto_categorize: () => null,
    })
    setTransport(be)
    const w = mount(AutoCategorizePanel, { global: { plugins: [i18n], provide: { confirm: async () => true } } })
    await flush()
    await w.get('[data-testid=auto-cat-preview]').trigger('click')
    await flush()
    expect(be.calls.find((c) => c.name === 'auto_categorize_preview').args).toEqual({ sampleLimit: 50 })
    expect(w.text()).toContain('扫描 3 张，命中 2 张')
    expect(w.findAll('.samples li')).toHaveLength(2)
    await w.findAll('.chips button')[0].trigger('click')
    expect(w.findAll('.samples li')).toHaveLength(1)
    expect(w.get('.samples .name').text()).toBe('r.jpg')

    await w.get('[data-testid=auto-cat-apply]').trigger('click')
    await flush()
    expect(w.get('[data-testid=auto-cat-message]').text()).toBe('已写入 2 个自动标签')
    await w.get('[data-testid=auto-cat-undo]').trigger('click')
    await flush()
    expect(w.get('[data-testid=auto-cat-message]').text()).toBe('已撤销 2 个自动标签')

    await w.get('[data-testid=auto-cat-background]').trigger('click')
    await flush()
    expect(w.text()).toContain('已加入队列')
    be.emit('bridge:watch:AutoCategorizeState', { running: true, done: 0, applied: 0, status: 'running' })
    await flush()
    expect(w.get('[data-testid=auto-cat-background]').text()).toBe('归类中...')
    be.emit('bridge:watch:AutoCategorizeState', { running: false, done: 2, applied: 0, status: 'done' })
    await flush()
    expect(w.get('[data-testid=auto-cat-message]').text()).toContain('没有新增标签')
    expect(w.get('[data-testid=auto-cat-background]').attributes('disabled')).toBeUndefined()
    w.unmount()
  })
})
