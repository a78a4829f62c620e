import { describe, expect, it } from 'vitest'
import { behaviorForChoice, choiceForBehavior, formatBytes, parseChangelog, takeWhatsNew } from '../src/composables/settingsPanel.js'

describe('settings panel helpers', () => {
  it('maps the close choice both ways', () => {
    const cases = [
      ['minimize', { minimize_on_close: true, show_tray_icon: true, close_action_prompted: true }],
      ['exit', { minimize_on_close: false, show_tray_icon: true, close_action_prompted: true }],
      ['ask', { minimize_on_close: false, show_tray_icon: true, close_action_prompted: false }],
    ]
    for (const [choice, stored] of cases) {
      expect(behaviorForChoice(choice, true)).toEqual(stored)
      expect(choiceForBehavior(stored)).toBe(choice)
    }
    // Undecided wins over a stored minimise.
    expect(choiceForBehavior({ minimize_on_close: true, close_action_prompted: false })).toBe('ask')
    expect(choiceForBehavior(null)).toBe('ask')
  })

  it('formats byte sizes', () => {
    expect(formatBytes(1572864)).toBe('1.5 MB')
    expect(formatBytes(153600000)).toBe('146 MB')
    expect(formatBytes(0)).toBe('0 B')
    expect(formatBytes(-5)).toBe('0 B')
    expect(formatBytes(1023)).toBe('1023 B')
    expect(formatBytes(5 * 1024 ** 4)).toBe('5120 GB')
  })

  it('reads the change log as plain releases', () => {
    const text = '# Changelog\n\n## [1.1.0] - 2026-12-01\n### Added\n- <img src=x onerror=alert(1)>\n- two\n\n## [1.0.0]\n- loose item\r\n'
    expect(parseChangelog(text)).toEqual([
      { version: '1.1.0', date: '2026-12-01', sections: [{ title: 'Added', items: ['<img src=x onerror=alert(1)>', 'two'] }] },
      { version: '1.0.0', date: '', sections: [{ title: '', items: ['loose item'] }] },
    ])
    expect(parseChangelog('')).toEqual([])
  })

  it("shows what's new once per version", () => {
    const m = new Map()
    const storage = { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, v) }
    expect(takeWhatsNew('0.1.0', storage)).toBe(true)
    expect(takeWhatsNew('0.1.0', storage)).toBe(false)
    expect(takeWhatsNew('0.2.0', storage)).toBe(true)
    expect(takeWhatsNew('', storage)).toBe(false)
  })
})
