import { describe, expect, it } from 'vitest'
import {
  behaviorForChoice, choiceForBehavior, formatBytes, parseChangelog, takeWhatsNew, compareVersions, whatsNewReleases,
  groupBySection, itemKey, updateErrorText, isWebAddress, makerLinks, appSettingsRecord, dataLocations,
} from '../src/composables/settingsPanel.js'

const memoryStorage = (init = {}) => {
  const m = new Map(Object.entries(init))
  return { m, getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, String(v)) }
}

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

  it('an item wrapped onto indented lines is read whole', () => {
    const text = '## [1.0.0] - 2026-12-16\n### Added\n- Places: the place filter (memories\n  of this week, **moments**) so far.\n- next\n\n  not the item above\n'
    expect(parseChangelog(text)[0].sections[0].items).toEqual(['Places: the place filter (memories of this week, moments) so far.', 'next'])
  })

  it("shows what's new once per version, never on a fresh install or before the guide is done", () => {
    // [seen before, onboarding done, running] -> [since shown, seen after]
    const cases = [
      [null, true, '0.2.0', null, '0.2.0'], // fresh install: nothing shown, the version remembered
      ['0.2.0', true, '0.2.0', null, '0.2.0'], // same version again
      ['0.1.0', true, '0.2.0', '0.1.0', '0.2.0'], // after an update
      ['0.1.0', false, '0.2.0', null, '0.2.0'], // still in the first-run guide
      ['0.1.0', true, '', null, '0.1.0'], // no running version known
      ['0.14.1', true, '0.1.0', null, '0.1.0'], // a build older than the one seen is no update
      ['0.2.0-beta.1', true, '0.2.0', '0.2.0-beta.1', '0.2.0'], // from its pre-release to the release
      ['0.2.0', true, '0.2.0-beta.1', null, '0.2.0-beta.1'], // back to a pre-release
    ]
    for (const [seen, done, running, since, after] of cases) {
      const st = memoryStorage(seen ? { lastSeenVersion: seen } : {})
      expect(takeWhatsNew(running, done, st)).toBe(since)
      expect(st.getItem('lastSeenVersion')).toBe(after)
    }
    const st = memoryStorage({ lastSeenVersion: '0.1.0' })
    expect(takeWhatsNew('0.2.0', true, st)).toBe('0.1.0')
    expect(takeWhatsNew('0.2.0', true, st)).toBe(null) // once
    const broken = { getItem: () => { throw new Error('denied') }, setItem: () => {} }
    expect(takeWhatsNew('0.2.0', true, broken)).toBe(null)
  })

  const LOG = [
    '# Changelog',
    '## [Unreleased]',
    '### Added',
    '- not yet',
    '## [0.14.0] - 2026-03-01',
    '### 功能更新',
    '- **Bold** map',
    '### Technical',
    '- internal refactor',
    '### 关键修复',
    '- crash on start',
    '## [0.13.0]',
    '### 功能更新',
    '- albums',
    '### 性能提升',
    '- faster scan',
    '## [0.12.0]',
    '### 功能更新',
    '- old news',
  ].join('\n')

  it('reads the change log: Unreleased keeps nothing, Technical is dropped, asterisks go', () => {
    const r = parseChangelog(LOG)
    expect(r.map((x) => x.version)).toEqual(['Unreleased', '0.14.0', '0.13.0', '0.12.0'])
    expect(r[0].sections).toEqual([])
    expect(r[1]).toEqual({ version: '0.14.0', date: '2026-03-01', sections: [{ title: '功能更新', items: ['Bold map'] }, { title: '关键修复', items: ['crash on start'] }] })
  })

  it('picks the releases since the version seen and merges their sections by title', () => {
    const r = parseChangelog(LOG)
    const shown = whatsNewReleases(r, '0.12.0', '0.14.0')
    expect(shown.map((x) => x.version)).toEqual(['0.14.0', '0.13.0'])
    expect(groupBySection(shown).map((g) => [g.title, g.items.map((i) => i.text)])).toEqual([
      ['功能更新', ['Bold map', 'albums']],
      ['关键修复', ['crash on start']],
      ['性能提升', ['faster scan']],
    ])
    expect(whatsNewReleases(r, '0.13.0', '0.13.0')).toEqual([]) // nothing newer than the running one
    expect(whatsNewReleases(r, '0.12.0', '').map((x) => x.version)).toEqual(['0.14.0', '0.13.0']) // running unknown: no upper bound
    expect(whatsNewReleases(r, '', '0.14.0').map((x) => x.version)).toEqual(['Unreleased']) // no since: the first entry alone
    expect(itemKey('0.13.0', '性能提升', 2)).toBe('dialogs.whatsNew.log.v0_13_0.performance.2')
    expect(itemKey('0.13.0', 'Other', 0)).toBe(null)
  })

  it.each([
    ['0.10.10', '0.10.9', 1],
    ['0.2', '0.2.0', 0],
    ['1.0.0', '1.0.1', -1],
    ['1.x.3', '1.0.3', 0], // a part that is no number counts 0
    ['2', '10', -1],
    ['v1.2.0', '1.2.0', 0], // a leading v
    ['1.2.0+build.5', '1.2.0', 0], // build metadata
    ['1.0.0-alpha', '1.0.0', -1], // a pre-release comes before its release
    ['1.0.0-alpha.1', '1.0.0-alpha', 1],
    ['1.0.0-alpha.2', '1.0.0-alpha.10', -1], // numeric identifiers as numbers
    ['1.0.0-1', '1.0.0-alpha', -1], // a number before a word
    ['1.0.0-beta', '1.0.0-alpha.9', 1],
    ['0.14.1', '0.1.0', 1],
  ])('compares %s with %s as %i', (a, b, want) => expect(compareVersions(a, b)).toBe(want))

  it('words update failures: the busy refusal as sent, network faults and others by kind', () => {
    const t = (k) => k
    const cases = [
      ['索引或缩略图任务正在进行中，请等待完成或停止任务后再更新', '索引或缩略图任务正在进行中，请等待完成或停止任务后再更新'],
      ['检查更新失败: connection Timeout after 30 s', 'settings.update.errNetwork'],
      [new Error('Failed to fetch'), 'settings.update.errNetwork'],
      ['更新安装失败: the signature was made with a different key', 'settings.update.errGeneric'],
      [null, 'settings.update.errGeneric'],
    ]
    for (const [e, want] of cases) expect(updateErrorText(e, t)).toBe(want)
  })

  it('opens only web addresses and builds the maker links under a set site', () => {
    const cases = [
      ['https://example.org/a', true],
      ['HTTP://Example.org', true],
      ['javascript:alert(1)', false],
      ['file:///etc/passwd', false],
      ['mailto:a@b.c', false],
      ['ftp://example.org', false],
      ['https://', false],
      ['/relative', false],
      ['', false],
      [undefined, false],
    ]
    for (const [url, ok] of cases) expect(isWebAddress(url)).toBe(ok)
    expect(makerLinks('', 'en-US')).toEqual([]) // no site in this build: no links
    expect(makerLinks('javascript:alert(1)//', 'en-US')).toEqual([])
    const tw = Object.fromEntries(makerLinks('https://example.org/', 'zh-TW').map((l) => [l.id, l.url]))
    expect(tw).toEqual({
      website: 'https://example.org/',
      changelog: 'https://example.org/zh-tw/changelog',
      support: 'https://example.org/zh-tw/support',
      privacy: 'https://example.org/zh-tw/privacy',
      terms: 'https://example.org/zh-tw/terms',
    })
    expect(makerLinks('https://example.org', 'en-US').find((l) => l.id === 'support').url).toBe('https://example.org/support')
  })

  it('writes app_settings with its four fields, the pixel width only when one was stored', () => {
    const now = { theme: 'dark', language: 'en-US', thumbnailSize: 'large' }
    expect(appSettingsRecord(now, { thumbMinPx: 180, other: 1 })).toEqual({ ...now, thumbMinPx: 180 })
    expect(appSettingsRecord(now, { thumbMinPx: '180' })).toEqual(now)
    expect(appSettingsRecord(now, null)).toEqual(now)
  })

  it('lists the data locations under the data folder once it is known', () => {
    expect(dataLocations('')).toEqual([])
    expect(dataLocations('/home/u/.local/share/quillmere/').map((l) => [l.key, l.path])).toEqual([
      ['main', '/home/u/.local/share/quillmere'],
      ['index', '/home/u/.local/share/quillmere/vec.f16'],
      ['db', '/home/u/.local/share/quillmere/photo_db.sqlite'],
      ['thumb', '/home/u/.local/share/quillmere/thumbnails'],
      ['models', '/home/u/.local/share/quillmere/models'],
    ])
    expect(dataLocations('/d', '/backups').at(-1)).toEqual({ key: 'backup', nameKey: 'settings.privacy.dataLocBackup', path: '/backups' })
  })
})
