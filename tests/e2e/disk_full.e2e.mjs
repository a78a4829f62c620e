// A full disk in the window: the data folder lies on a small file system that fills up while the
// user indexes from the title bar's source pill. The run waits for room, and its status line
// says so the whole time, in the page's language, after a reload too; once there is room again
// the same run writes every photo by itself and the pill says the folder is indexed. A small file
// system needs root (a tmpfs mount): without it the flow is skipped (exit 77). While it waits,
// the counts under the status line give no speed or time left, the pill and the activity bar
// name the full disk, the bar's panel says why nothing moves, and the empty library never
// invites to add a folder: one is set up.
import { execFileSync } from 'node:child_process'
import { mkdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, ipcCaller, makeNoisyJpeg, pollUntil, shotsAtWidths, reloadInLanguage } from './harness.mjs'

const PHOTOS = 12
const FULL = {
  'en-US': 'The disk is full; indexing goes on by itself once there is room',
  'zh-CN': '磁盘空间不足，有空间后自动继续',
  'zh-TW': '磁碟空間不足，有空間後自動繼續',
}

const HELD = {
  'en-US': { pill: 'Disk full · indexing waits', hold: 'Disk full' },
  'zh-CN': { pill: '磁盘已满 · 索引等待中', hold: '磁盘已满' },
  'zh-TW': { pill: '磁碟已滿 · 索引等待中', hold: '磁碟已滿' },
}

// The window's face while the run waits for room, read with the pill's popover closed; the
// panel is opened and closed again.
async function faceSaysFull(page, locale) {
  const { pill, hold } = HELD[locale]
  const face = () =>
    page.evaluate(() => ({
      pill: document.querySelector('[data-test="source-pill"]')?.textContent.trim() || '',
      bar: document.querySelector('[data-test="activity-bar"]')?.title || '',
    }))
  const said = await pollUntil(async () => {
    const f = await face()
    return f.pill.includes(pill) && f.bar.includes(hold)
  }, { timeout: 60000, every: 200 })
  if (!said) fail(`in ${locale} the window's face does not name the full disk: ${JSON.stringify(await face())}`)
  if (await page.$('[data-test="start-page"]')) fail(`in ${locale} the empty library invites to add a folder while one is set up`)
  await page.click('[data-test="activity-bar"]')
  await page.waitForSelector('[data-test="activity-hold"]', { timeout: 10000 })
  const notice = await page.textContent('[data-test="activity-hold"]')
  if (!notice.includes(hold)) fail(`in ${locale} the background tasks' panel does not say why nothing moves: "${notice}"`)
  await shotsAtWidths(page, `disk-full-panel-${locale}`)
  await page.click('[data-test="activity-bar"]')
  await page.waitForSelector('[data-test="activity-hold"]', { state: 'detached', timeout: 10000 })
}

await runFlow('disk_full', async ({ photos, dataHome, start, atEnd }) => {
  mkdirSync(dataHome, { recursive: true })
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=48m', 'tmpfs', dataHome], { stdio: 'pipe' })
  } catch (e) {
    console.log(`SKIP: no tmpfs can be mounted here (${String(e.stderr || e.message).trim()})`)
    process.exitCode = 77
    return
  }
  atEnd(() => execFileSync('umount', ['-l', dataHome]))
  mkdirSync(photos, { recursive: true })
  for (let i = 0; i < PHOTOS; i++) makeNoisyJpeg(join(photos, `p${i}.jpg`), { hue: i * 30, noise: 0.3, quality: 92 })
  const { page, faults } = await start({
    tinyModels: true,
    pastFirstStart: true,
    locale: 'en-US',
    viewport: { width: 1400, height: 860 },
    config: { image_dirs: [photos], auto_index_enabled: false, auto_index_default_applied: true, language: 'en-US' },
  })
  const ipc = ipcCaller(page)
  // Requests that got no answer: the page asks again, and the log says which they were.
  const lost = []
  page.on('console', (m) => m.text().startsWith('[IPC] no answer') && lost.push(m.text()))
  atEnd(() => lost.length && console.log(`requests that got no answer: ${lost.join(' | ')}`))
  await page.waitForSelector('[data-test="source-pill"]', { timeout: 60000 })

  // What the server wrote at start stays; the ballast takes all but 300 KiB.
  const ballast = join(dataHome, 'ballast')
  const freeKib = Number(execFileSync('df', ['-k', '--output=avail', dataHome]).toString().trim().split('\n').pop())
  execFileSync('fallocate', ['-l', String((freeKib - 300) * 1024), ballast])
  atEnd(() => rmSync(ballast, { force: true }))

  // The run's progress events that carry the full disk's error: a retry says it again.
  // Open before the run starts, so that the first of them is counted before it is read.
  await page.evaluate(() => new Promise((opened) => {
    window.__fullProgresses = 0
    const events = new EventSource('/events')
    events.addEventListener('embed-progress', (e) => {
      const { error } = JSON.parse(e.data)
      if (/No space left on device|磁盘空间不足|disk is full/.test(error || '')) window.__fullProgresses++
    })
    events.onopen = () => opened()
  }))
  await page.click('[data-test="source-pill"]')
  await page.waitForSelector('[data-test="source-popover"]', { timeout: 10000 })
  await page.click('[data-test="start-scan"]')
  const statusSays = async (text, why) => {
    const said = await pollUntil(() => page.evaluate((t) => document.querySelector('[data-test="scan-status"]')?.textContent.includes(t), text), { timeout: 120000, every: 200 })
    if (!said) fail(`the status line does not say "${text}" ${why}: "${await page.textContent('[data-test="scan-status"]').catch(() => '')}"`)
  }
  await statusSays(FULL['en-US'], 'while the disk is full')
  await shotsAtWidths(page, 'disk-full-pill-en-US')
  // Past a retry: still running, still saying so.
  const fullProgresses = () => page.evaluate(() => window.__fullProgresses)
  const seen = await fullProgresses()
  if (!(await pollUntil(async () => (await fullProgresses()) > seen, { timeout: 60000, every: 200 })))
    fail(`the run did not try the full disk again within 60 s (${seen} progress(es) said it was full)`)
  await statusSays(FULL['en-US'], 'after the run tried again')
  // Nothing is written while it waits: no speed or time left beside the counts.
  const counts = await page.textContent('[data-test="embed-counts"]').catch(() => '')
  if (/\/s|left|remaining/i.test(counts)) fail(`while the run waits for room its counts read "${counts.trim()}"`)
  const total = (await ipc('get_db_count')).text
  if (total === String(PHOTOS)) fail('every photo was written on a full disk: the disk did not fill')
  await faceSaysFull(page, 'en-US')

  // Another language, and a reload: the window reads the run from its events and still says it.
  for (const locale of ['zh-CN', 'zh-TW']) {
    await reloadInLanguage(page, locale)
    await page.waitForSelector('[data-test="source-pill"]', { timeout: 60000 })
    await faceSaysFull(page, locale)
    await page.click('[data-test="source-pill"]')
    await page.waitForSelector('[data-test="source-popover"]', { timeout: 10000 })
    await statusSays(FULL[locale], `in ${locale} after a reload`)
    await shotsAtWidths(page, `disk-full-pill-${locale}`)
    await page.click('[data-test="source-pill"]')
  }

  rmSync(ballast, { force: true })
  const written = await pollUntil(async () => (await ipc('get_db_count')).text === String(PHOTOS), { timeout: 60000, every: 200 })
  if (!written) fail(`the run did not go on by itself within a minute of the room coming back (get_db_count ${(await ipc('get_db_count')).text})`)
  await page.click('[data-test="source-pill"]')
  await page.waitForSelector('[data-test="source-popover"]', { timeout: 10000 })
  await statusSays('索引已完成', 'once every photo is written')
  await shotsAtWidths(page, 'disk-full-pill-done-zh-TW')
  if (faults.length) fail(`page faults: ${faults.join(' | ')}`)
})
