// The settings panel in the browser. A start after an update shows what's new once; the
// background check finds the loopback HTTPS feed's version and announces it with a toast and the
// settings dot; the header's settings button opens the panel, also while it fades out after a
// close; theme, language, grid size, start at login and close behaviour are stored; the privacy
// tab asks before it clears the behaviour records or replaces the data with a backup (Cancel
// changes nothing), clears the search history, the thumbnail cache and the index, opens the data
// folder and the automatic-backup folder (written at start) and resets; the about tab checks the
// feed and shows the offered version with its notes as text (their markup shows literally) and
// skips it; feedback with a pasted screenshot lands in its file; the next start's background
// check stays quiet about the skipped version.
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { runFlow, fail, shotsAtWidths, outDir, pollUntil } from './harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))

// Screens this flow changes, at a narrow and a wide window, into QM_SHOTS_DIR when set.
const shotsDir = process.env.QM_SHOTS_DIR || ''

await runFlow('settings', async ({ work, dataHome, start, atEnd }) => {
  const keys = join(work, 'keys')
  const feed = join(work, 'feed')
  mkdirSync(keys, { recursive: true })
  mkdirSync(join(feed, 'downloads'), { recursive: true })
  const sh = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'ignore'] })
  sh('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=qm test CA', '-keyout', join(keys, 'ca.key'), '-out', join(keys, 'ca.pem')])
  sh('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', join(keys, 'srv.key'), '-out', join(keys, 'srv.csr')])
  writeFileSync(join(keys, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n')
  sh('openssl', ['x509', '-req', '-in', join(keys, 'srv.csr'), '-CA', join(keys, 'ca.pem'), '-CAkey', join(keys, 'ca.key'), '-CAcreateserial', '-days', '2', '-extfile', join(keys, 'san.ext'), '-out', join(keys, 'srv.pem')])
  sh('minisign', ['-G', '-W', '-p', join(keys, 'up.pub'), '-s', join(keys, 'up.key')])
  const server = spawn('/usr/bin/python3', [join(here, 'https_feed.py'), feed, join(keys, 'srv.pem'), join(keys, 'srv.key')], { stdio: ['ignore', 'pipe', 'ignore'] })
  atEnd(() => server.kill('SIGKILL'))
  const port = await new Promise((resolve, reject) => {
    let out = ''
    server.stdout.on('data', (d) => {
      out += d
      const m = out.match(/port (\d+)/)
      if (m) resolve(m[1])
    })
    server.on('exit', () => reject(new Error('the feed server ended')))
  })
  writeFileSync(join(feed, 'downloads', 'latest.json'), JSON.stringify({
    version: '9.9.9', notes: '<b>markup</b> stays text', pub_date: '2026-12-01T08:05:09Z',
    platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${port}/pkg`, signature: 'x' } },
  }))
  const backups = join(work, 'backups')
  mkdirSync(backups, { recursive: true })
  const { app, page, faults: pageFaults } = await start({
    env: {
      QUILLMERE_MODEL_DIR: '',
      QUILLMERE_UPDATE_FEED: `https://127.0.0.1:${port}/downloads/latest.json`,
      QUILLMERE_UPDATE_CA_FILE: join(keys, 'ca.pem'),
      QUILLMERE_UPDATE_PUBKEY: Buffer.from(readFileSync(join(keys, 'up.pub'))).toString('base64'),
      QUILLMERE_TEST_OPENER_LOG: join(work, 'opener.log'),
      // Only a single-file package is offered updates; this one is never installed over (start at
      // login names it, as it would the real package).
      APPIMAGE: join(work, 'package', 'quillmere'),
    },
    faults: { ui: false },
    pastFirstStart: true,
    beforeLoad: (p) =>
      p.addInitScript((backupDir) => {
        // Every toast text this page load showed: a toast goes again after a few seconds.
        window.__toasts = []
        new MutationObserver(() => {
          for (const e of document.querySelectorAll('.toast-message')) if (!window.__toasts.includes(e.textContent)) window.__toasts.push(e.textContent)
        }).observe(document, { childList: true, subtree: true, characterData: true })
        if (!localStorage.getItem('auto_backup_config')) localStorage.setItem('auto_backup_config', JSON.stringify({ enabled: true, dir: backupDir, lastBackupAt: '' }))
        if (!localStorage.getItem('search_history')) localStorage.setItem('search_history', JSON.stringify([{ query: 'harbour', timestamp: 1, type: 'text' }]))
        // As after an update from an older version.
        if (!localStorage.getItem('lastSeenVersion')) localStorage.setItem('lastSeenVersion', '0.0.1')
      }, backups),
  })
  await page.waitForSelector('[data-test="skip-basic"]', { timeout: 120000 })
  await page.click('[data-test="skip-basic"]')

  // What's new: the shipped change log's entries since 0.0.1, shown once.
  await page.waitForSelector('[data-test="whats-new-group"]', { timeout: 30000 })
  const news = await page.textContent('[data-test="whats-new"]')
  if (!news.includes('v0.1.0') || !news.includes('Photo library for the Linux desktop')) fail(`what's new reads "${news}"`)
  await page.screenshot({ path: join(outDir, 'whats-new.png') })
  await page.click('[data-test="whats-new-start"]')
  await page.waitForSelector('[data-test="whats-new"]', { state: 'detached', timeout: 5000 })
  if ((await page.evaluate(() => localStorage.getItem('lastSeenVersion'))) !== '0.1.0') fail('the running version was not remembered')
  // The background check, 5 s after start: a toast names the feed's version, the settings
  // button carries a dot, and the time of the check is kept.
  await page.waitForFunction(() => window.__toasts.some((x) => x.includes('9.9.9')), null, { timeout: 60000 })
  await page.waitForSelector('[data-test="open-folders"] .dot', { timeout: 10000 })
  if (!/^\d+$/.test((await page.evaluate(() => localStorage.getItem('lastUpdateCheck'))) || '')) fail('the background check kept no time')
  await page.click('[data-test="open-folders"]', { timeout: 60000 })
  await page.waitForSelector('[data-test="settings-panel"]', { timeout: 10000 })
  // Closed by its button, the panel fades out for a moment: a click on the settings button then
  // reaches the button (the fading panel lets it through) and keeps the panel open. One task
  // of the page, so that a loaded machine cannot let the fade end first.
  const reopened = await page.evaluate(async () => {
    document.querySelector('[data-test="settings-close"]').click()
    await new Promise((r) => setTimeout(r, 0))
    if (!document.querySelector('[data-test="settings-panel"]:not(.visible)')) return 'the panel did not fade out'
    const button = document.querySelector('[data-test="open-folders"]')
    const at = button.getBoundingClientRect()
    if (!document.elementFromPoint(at.x + at.width / 2, at.y + at.height / 2)?.closest('[data-test="open-folders"]')) return 'the fading panel takes the click'
    button.click()
    await new Promise((r) => setTimeout(r, 400))
    return document.querySelector('[data-test="settings-panel"].visible') ? '' : 'the panel closed after all'
  })
  if (reopened) fail(`the settings button while the panel fades out: ${reopened}`)
  const shots = (name) => shotsAtWidths(page, name, { settle: 200 })

  // General: theme, language, close behaviour. No language is stored yet: the select says it
  // follows the system.
  if ((await page.inputValue('[data-test="language"]')) !== '') fail('the language select names a language while none is stored')
  await page.click('[data-test="theme-dark"]')
  // The theme in force looks unlike the other two.
  const looks = await page.$$eval('[data-test^="theme-"]', (bs) => bs.map((b) => getComputedStyle(b).backgroundColor))
  if (looks[2] === looks[0] || looks[2] === looks[1]) fail(`the chosen theme looks like the others: ${looks.join(' / ')}`)
  await shots('settings-general-zh-CN')
  if ((await page.evaluate(() => localStorage.getItem('theme'))) !== 'dark') fail('the dark theme was not stored')
  if ((await page.getAttribute('html', 'data-theme')) !== 'dark') fail('the dark theme was not applied')
  await page.selectOption('[data-test="language"]', 'en-US')
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('app_settings') || '{}').language === 'en-US', null, { timeout: 5000 })
  await shots('settings-general-en-US')
  await page.selectOption('[data-test="grid-size"]', 'large')
  const grid = await page.evaluate(() => [JSON.parse(localStorage.getItem('app_settings')), getComputedStyle(document.documentElement).getPropertyValue('--thumb-min').trim()])
  if (grid[0].thumbnailSize !== 'large' || grid[0].thumbMinPx !== 200 || grid[1] !== '200px') fail(`the grid size was stored as ${JSON.stringify(grid)}`)
  const autostart = join(app.home, 'config', 'autostart', 'quillmere.desktop')
  await page.check('[data-test="auto-start"]')
  await pollUntil(() => existsSync(autostart), { timeout: 10000 })
  if (!existsSync(autostart) || !/^Exec=.*quillmere --autostart$/m.test(readFileSync(autostart, 'utf8'))) fail('start at login wrote no autostart entry')
  await page.uncheck('[data-test="auto-start"]')
  await pollUntil(() => !existsSync(autostart), { timeout: 10000 })
  if (existsSync(autostart)) fail('turning start at login off left the autostart entry')
  await page.click('[data-test="close-exit"]')
  await page.waitForFunction(async () => {
    const r = await fetch('/ipc/sync_get_behavior', { method: 'POST', body: '{}' })
    const b = await r.json()
    return b.close_action_prompted === true && b.minimize_on_close === false
  }, null, { timeout: 10000 })

  // Privacy: what cannot be undone asks once, naming what goes; its Cancel changes nothing.
  await page.click('[data-test="settings-tab-privacy"]')
  await page.click('[data-test="clear-behavior"]')
  await page.waitForSelector('.confirm-card', { timeout: 10000 })
  const behaviorAsked = await page.textContent('.confirm-card')
  if (!behaviorAsked.includes('Deletes all local behavior records and search history')) fail(`clearing the behaviour records asks "${behaviorAsked}"`)
  await shots('privacy-clear-behavior-en-US')
  await page.click('[data-test="confirm-cancel"]')
  if ((await page.evaluate(() => localStorage.getItem('search_history'))) === null) fail('Cancel on the behaviour question cleared the search history')
  // A backup applied by replacing: the question names the sections and what is there now.
  const backupFile = join(work, 'replace.json')
  writeFileSync(backupFile, JSON.stringify({ version: 1, exportedAt: '2026-03-01T08:15:30.123Z', favorites: [], albums: [] }))
  if ((await page.evaluate(async () => (await fetch('/ipc/sync_set_albums', { method: 'POST', body: JSON.stringify({ data: { albums: [{ id: 'k', name: 'Kept', photos: [], createdAt: 1 }] } }) })).status)) !== 200) fail('the album was not stored')
  await page.reload()
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
  await page.click('[data-test="open-folders"]')
  await page.click('[data-test="settings-tab-privacy"]')
  await page.setInputFiles('[data-testid="backup-file"]', backupFile)
  await page.waitForSelector('[data-testid="backup-preview"]', { timeout: 20000 })
  await page.click('[data-testid="backup-mode-replace"]')
  await page.click('[data-testid="backup-preview-confirm"]')
  await page.waitForSelector('.confirm-card', { timeout: 10000 })
  const replaceAsked = await page.textContent('.confirm-card .dialog-desc')
  if (replaceAsked !== "Replaced by the backup's: Favorites and Albums. What you have now goes: 1 album. This cannot be undone.") fail(`the replace question reads "${replaceAsked}"`)
  await shots('privacy-replace-en-US')
  await page.click('[data-test="confirm-cancel"]')
  await page.waitForTimeout(500)
  const kept = await page.evaluate(async () => (await (await fetch('/ipc/sync_get_albums', { method: 'POST', body: '{}' })).json()).albums.map((a) => a.name))
  if (kept.join() !== 'Kept') fail(`Cancel on the replace question left the albums ${JSON.stringify(kept)}`)

  // Privacy: the history and the thumbnail cache.
  await page.click('[data-test="clear-history"]')
  await page.click('[data-test="confirm-ok"]')
  await page.waitForFunction(() => localStorage.getItem('search_history') === null, null, { timeout: 5000 })
  await page.click('[data-test="clear-thumbs"]')
  await page.click('[data-test="confirm-ok"]')
  await page.waitForFunction(() => [...document.querySelectorAll('.toast-message')].some((e) => /Cleared \d+ cache files?\b/.test(e.textContent)), null, { timeout: 30000 })
  await page.waitForSelector('[data-test="clear-thumbs"]:not([disabled])', { timeout: 30000 })
  await page.click('[data-test="clear-index"]')
  await page.click('[data-test="confirm-ok"]')
  await page.waitForFunction(() => document.querySelector('[data-test="index-text"]')?.textContent === 'Cleared 0 records', null, { timeout: 30000 })
  // The data folder is listed where the back end keeps it and opens in the file manager.
  const main = join(dataHome, 'quillmere')
  if ((await page.textContent('[data-test="data-loc-main"] .path')) !== main) fail('the main data folder is not listed')
  await page.click('[data-test="open-loc-main"]')
  const opener = join(work, 'opener.log')
  await pollUntil(() => existsSync(opener) && readFileSync(opener, 'utf8').includes(JSON.stringify(main)), { timeout: 10000 })
  if (!existsSync(opener) || !readFileSync(opener, 'utf8').includes(`{"arg":${JSON.stringify(main)},"call":"open_path"}`)) fail('the data folder was not opened')
  // The automatic backup went into its folder at start; the folder is listed and opens too.
  await pollUntil(() => readdirSync(backups).some((f) => /^quillmere-backup-\d{8}-\d{6}\.json$/.test(f)), { timeout: 30000 })
  if (!readdirSync(backups).length) fail('the automatic backup wrote nothing')
  if ((await page.textContent('[data-test="data-loc-backup"] .path')) !== backups) fail('the backup folder is not listed')
  await page.click('[data-test="open-loc-backup"]')
  const openedBackups = `{"arg":${JSON.stringify(backups)},"call":"open_path"}`
  await pollUntil(() => readFileSync(opener, 'utf8').includes(openedBackups), { timeout: 10000 })
  if (!readFileSync(opener, 'utf8').includes(openedBackups)) fail('the backup folder was not opened')
  await page.screenshot({ path: join(outDir, 'settings-privacy.png') })
  await page.click('[data-test="reset-app"]')
  await page.click('[data-test="confirm-ok"]')
  await page.waitForFunction(() => [...document.querySelectorAll('.toast-message')].some((e) => e.textContent === 'App reset, reloading…'), null, { timeout: 30000 })

  // About: the update offer with its notes as text, and feedback.
  await page.click('[data-test="settings-tab-about"]')
  await page.click('[data-test="check-updates"]')
  await page.waitForSelector('[data-test="update-offer"]', { timeout: 30000 })
  const offer = await page.textContent('[data-test="update-offer"]')
  if (!offer.includes('9.9.9') || !offer.includes('2026-12-01 8:05:09.0 +00:00:00')) fail(`the offer reads "${offer}"`)
  if ((await page.textContent('[data-test="update-notes"]')) !== '<b>markup</b> stays text') fail('the notes were not shown as text')
  if (await page.$('[data-test="update-notes"] b')) fail('the notes were rendered as markup')
  // Skipping the version hides the offer and the dot and keeps the version.
  await page.click('[data-test="skip-update"]')
  await page.waitForSelector('[data-test="update-offer"]', { state: 'detached', timeout: 5000 })
  await page.waitForSelector('[data-test="open-folders"] .dot', { state: 'detached', timeout: 5000 })
  if ((await page.evaluate(() => localStorage.getItem('skippedUpdateVersion'))) !== '9.9.9') fail('the skipped version was not kept')

  // Feedback: a suggestion with a pasted 1600 x 1200 screenshot, sent at 800 x 600.
  await page.click('[data-test="link-feedback"]')
  await page.click('[data-test="feedback-category-suggestion"]')
  await page.fill('[data-test="feedback-message"]', 'from the browser')
  await page.evaluate(async () => {
    const c = document.createElement('canvas')
    c.width = 1600
    c.height = 1200
    const g = c.getContext('2d')
    g.fillStyle = '#3a7'
    g.fillRect(0, 0, 1600, 1200)
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'))
    const dt = new DataTransfer()
    dt.items.add(new File([blob], 'shot.png', { type: 'image/png' }))
    document.querySelector('[data-test="feedback-screenshot"]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }))
  })
  await page.waitForFunction(() => {
    const img = document.querySelector('[data-test="feedback-screenshot-image"]')
    return img && img.complete && img.naturalWidth === 800 && img.naturalHeight === 600
  }, null, { timeout: 15000 })
  await page.click('[data-test="send-feedback"]')
  await page.waitForSelector('[data-test="feedback-success"]', { timeout: 15000 })
  await page.waitForSelector('[data-test="feedback-dialog"]', { state: 'detached', timeout: 15000 })
  const folder = join(dataHome, 'quillmere', 'feedback')
  await pollUntil(() => existsSync(folder) && readdirSync(folder).length, { timeout: 10000 })
  const files = existsSync(folder) ? readdirSync(folder) : []
  const saved = files.length === 1 ? JSON.parse(readFileSync(join(folder, files[0]), 'utf8')) : null
  if (!saved || saved.message !== 'from the browser' || saved.category !== 'suggestion' || saved.app_version !== '0.1.0' || !String(saved.screenshot).startsWith('data:image/jpeg;base64,'))
    fail(`feedback files: ${files.join(', ')} ${saved ? JSON.stringify({ ...saved, screenshot: String(saved.screenshot).slice(0, 30) }) : ''}`)
  await page.screenshot({ path: join(outDir, 'settings-about.png') })

  // The next start, a day later: the background check asks the feed again and stays quiet
  // about the skipped version.
  await page.evaluate(() => localStorage.removeItem('lastUpdateCheck'))
  await page.reload()
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
  await page.waitForFunction(() => localStorage.getItem('lastUpdateCheck') !== null, null, { timeout: 60000 })
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  const announced = await page.evaluate(() => window.__toasts.filter((x) => x.includes('9.9.9')))
  if (announced.length) fail(`the skipped version was announced again: ${announced.join(' | ')}`)
  if (await page.$('[data-test="open-folders"] .dot')) fail('the settings dot shows for the skipped version')
  if (pageFaults.length) fail(`the page reported faults:\n${pageFaults.join('\n')}`)
})
