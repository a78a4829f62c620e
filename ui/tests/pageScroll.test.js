import { describe, it, expect, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import ResultsView from '../src/components/ResultsView.vue'
import { i18n } from '../src/i18n/index.js'
import { pageScroll } from '../src/lib/pageScroll.js'
import { showResults, flush } from './helpers.js'

// A scroller 500 px high over 5,000 px of cards.
const VIEW = { viewHeight: 500, scrollHeight: 5000 }

describe('PageUp and PageDown', () => {
  it.each([
    [{ key: 'PageDown', scrollTop: 0 }, { top: 450, behavior: 'smooth' }, 'a press glides 0.9 of a screen'],
    [{ key: 'PageUp', scrollTop: 1000 }, { top: 550, behavior: 'smooth' }, 'up as far'],
    [{ key: 'PageDown', scrollTop: 100, goal: { top: 450, at: 0, dir: 1 }, at: 100 }, { top: 900, behavior: 'smooth' }, 'a press while the last one glides goes on from its goal'],
    [{ key: 'PageDown', repeat: true, scrollTop: 450, goal: { top: 450, at: 0, dir: 1 }, at: 30 }, { top: 900, behavior: 'instant' }, 'a held key jumps a screen a repeat'],
    [{ key: 'PageDown', scrollTop: 450, goal: { top: 450, at: 0, dir: 1 }, at: 100 }, { top: 900, behavior: 'smooth' }, 'a goal reached: from where the scroller is'],
    [{ key: 'PageDown', scrollTop: 100, goal: { top: 450, at: 0, dir: 1 }, at: 5000 }, { top: 550, behavior: 'smooth' }, 'an old goal (the glide was stopped) counts no more'],
    [{ key: 'PageUp', scrollTop: 100, goal: { top: 450, at: 0, dir: 1 }, at: 100 }, { top: 0, behavior: 'smooth' }, 'the other way starts from the scroller, and stops at the top'],
    [{ key: 'PageDown', scrollTop: 4300 }, { top: 4500, behavior: 'smooth' }, 'the end stops it'],
  ])('%j → %j (%s)', (press, want) => {
    expect(pageScroll({ ...VIEW, ...press })).toMatchObject(want)
  })
})

describe('the results view', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('moves a screen a press while PageDown is held, and back with PageUp', async () => {
    const items = Array.from({ length: 60 }, (_, i) => ({ path: `/p/${i}.jpg`, similarity: 1 }))
    showResults({ items })
    const w = mount(ResultsView, { global: { plugins: [i18n] }, attachTo: document.body })
    await flush()
    const c = w.vm.resultsContainerRef
    Object.defineProperty(c, 'clientHeight', { value: VIEW.viewHeight })
    Object.defineProperty(c, 'scrollHeight', { value: VIEW.scrollHeight })
    // A smooth glide has not moved yet when the next repeat comes; an instant one is there.
    const asked = []
    c.scrollTo = ({ top, behavior }) => {
      asked.push([top, behavior])
      if (behavior === 'instant') c.scrollTop = top
    }
    const press = (key, repeat = false) => window.dispatchEvent(new KeyboardEvent('keydown', { key, repeat, bubbles: true, cancelable: true }))
    press('PageDown')
    press('PageDown', true)
    press('PageDown', true)
    expect(asked).toEqual([[450, 'smooth'], [900, 'instant'], [1350, 'instant']])
    expect(c.scrollTop).toBe(1350)
    press('PageUp')
    expect(asked.at(-1)).toEqual([900, 'smooth'])
    w.unmount()
  })
})
