// Every file dialog of the UI in a browser on quillmere --serve, where no native dialog exists:
// the page's own browser adds the photo folder, saves an album's ZIP package (and an export that
// fails says so, in the page's language, and copies the album list only when asked), opens that
// package to import it, saves a backup and picks a photo for the similar-image search; "Show in
// folder", with no file manager to open, says where the photo is. Each screen, with the calendar
// and the settings, is looked at in zh-CN, en-US and zh-TW at 760 and 1400 px (QM_SHOTS_DIR).
// No native dialog is scripted: every answer goes through the page's own browser. Every dialog of
// the page takes the keyboard when it shows, closes on Escape (the innermost first) and hands the
// keyboard back to the control that opened it; in zh-CN and en-US each is looked at too. The info
// dock's path buttons keep their labels on one line each at 1400 px. The folder browser hides
// dot-folders unless asked, and the open dialog selects a file on a click (naming it) and opens it
// on Open or a double-click.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, ipcCaller, makeNoisyJpeg, mustBeCounted, pollUntil, shotsAtWidths, indexThroughOnboarding, reloadInLanguage } from './harness.mjs'

const NEEDED = ['export_album_zip', 'import_album_zip', 'write_backup_to_file', 'open_in_explorer', 'sync_set_albums', 'search_similar_images']
const TOTAL = 6
const LOCALES = ['zh-CN', 'en-US', 'zh-TW']

function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  const files = []
  for (let i = 0; i < TOTAL; i++) {
    const file = join(dir, `p_${i}.jpg`)
    makeNoisyJpeg(file, { hue: Math.round((i * 360) / TOTAL), noise: 0.3, quality: 90 })
    execFileSync('exiv2', [`-Mset Exif.Photo.DateTimeOriginal 2024:0${1 + (i % 3)}:1${i} 10:00:00`, file])
    mustBeCounted(file)
    files.push(file)
  }
  return files
}

await runFlow('dialogs', async ({ work, photos, start }) => {
  const files = makePhotos(photos)
  const out = join(work, 'out')
  mkdirSync(out, { recursive: true })
  const noApps = join(work, 'no-apps')
  mkdirSync(noApps, { recursive: true })
  mkdirSync(join(work, '.cache'), { recursive: true })
  const { page, faults: pageFaults } = await start({
    tinyModels: true, viewport: { width: 1280, height: 860 }, needed: NEEDED,
    // No file manager can be reached: no session bus, and no program registered for folders.
    env: { HOME: work, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus', XDG_DATA_DIRS: noApps },
    beforeLoad: (p) =>
      p.addInitScript(() => {
        window.__toasts = []
        new MutationObserver(() => {
          for (const e of document.querySelectorAll('.toast-message')) if (!window.__toasts.includes(e.textContent)) window.__toasts.push(e.textContent)
        }).observe(document, { childList: true, subtree: true, characterData: true })
      }),
  })
  const ipc = ipcCaller(page)
  const shots = (name) => shotsAtWidths(page, name, { settle: 400 })
  const browser = '[data-test="folder-browser"]'
  // The page's browser at `dir`: typed into its path field and opened.
  async function browseTo(dir) {
    await page.waitForSelector(browser, { timeout: 20000 })
    // The first listing (the home folder) lands before the typed path, so it cannot replace it.
    await page.waitForFunction(() => !!document.querySelector('[data-test="fb-path"]')?.value, null, { timeout: 20000 })
    await page.fill('[data-test="fb-path"]', dir)
    await page.click('[data-test="fb-go"]')
    await page.waitForFunction((p) => document.querySelector('[data-test="fb-path"]')?.value === p, dir, { timeout: 10000 })
  }
  async function saveAs(dir, name) {
    await browseTo(dir)
    await page.fill('[data-test="fb-name"]', name)
    await page.click('[data-test="fb-choose"]')
    await page.waitForSelector(browser, { state: 'detached', timeout: 20000 })
  }
  // An album's view, its share dialog and the package export's save dialog; and back.
  async function exportAlbum(id) {
    await page.click(`[data-testid="sidebar-album-row"][data-id="${id}"]`)
    await page.waitForSelector('[data-testid="album-view"]')
    await page.click('[data-testid="album-view-share"]')
    await page.waitForSelector('[data-testid="album-share"]')
    await page.click('[data-testid="album-share-zip"]')
  }
  async function closeAlbum() {
    await page.click('[data-testid="album-share-close"]')
    await page.click('[data-testid="album-view-close"]')
  }
  const toastSeen = (probe) => page.waitForFunction(probe, null, { timeout: 30000 })
  // A dialog on the page's one modal shell: labelled, the keyboard inside it once it shows, closed
  // by Escape, and the keyboard back on `opener` (a selector) when one opened it.
  async function escapeCloses(dialog, opener) {
    const card = `${dialog} [role="dialog"]`
    await page.waitForSelector(card, { timeout: 20000 })
    if (!(await page.getAttribute(card, 'aria-label')) || (await page.getAttribute(card, 'aria-modal')) !== 'true') fail(`${dialog} is not a labelled modal dialog`)
    const inside = (sel) => page.waitForFunction((c) => !!document.querySelector(c)?.contains(document.activeElement), sel, { timeout: 10000 }).then(() => true, () => false)
    if (!(await inside(card))) fail(`the keyboard is not inside ${dialog}`)
    await page.keyboard.press('Escape')
    await page.waitForSelector(dialog, { state: 'detached', timeout: 10000 })
    if (opener && !(await page.waitForFunction((o) => !!document.activeElement?.matches(o), opener, { timeout: 10000 }).then(() => true, () => false)))
      fail(`closing ${dialog} left the keyboard on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}, not on ${opener}`)
  }
  // The info dock beside the results: each path button's label on one line.
  async function dockButtonLines() {
    const size = page.viewportSize()
    await page.setViewportSize({ width: 1400, height: 860 })
    await page.waitForSelector('[data-test="info-dock"] [data-test="info-reveal"]', { timeout: 20000 })
    await page.waitForTimeout(300)
    const lines = await page.$$eval('[data-test="info-dock"] .info-actions button', (buttons) =>
      buttons.map((b) => {
        const tops = new Set()
        const range = document.createRange()
        // The label's text, wherever it sits inside the button.
        const walk = document.createTreeWalker(b, NodeFilter.SHOW_TEXT)
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          if (!n.textContent.trim()) continue
          range.selectNodeContents(n)
          for (const r of range.getClientRects()) tops.add(Math.round(r.top))
        }
        return tops.size
      }))
    await page.setViewportSize(size)
    return lines
  }
  const looked = (locale) => locale !== 'zh-TW'
  const resetToasts = () => page.evaluate(() => (window.__toasts = []))

  // The folder browser adds the photo folder (the guide's road).
  await indexThroughOnboarding(page, photos, { expect: TOTAL })

  // Two albums: one to export and import, one whose photos are gone, whose export must fail.
  const albums = [
    { id: 'a1', name: 'Trip', photos: files.slice(0, 2), createdAt: 1 },
    { id: 'a2', name: 'Gone', photos: [join(photos, 'gone.jpg')], createdAt: 2 },
  ]
  if ((await ipc('sync_set_albums', { data: { albums } })).status !== 200) fail('the albums were not stored')
  if ((await ipc('sync_set_tags', { data: { tags: { [files[0]]: ['海边'], [files[1]]: ['海边'] } } })).status !== 200) fail('the tags were not stored')

  for (const locale of LOCALES) {
    await page.evaluate(() => {
      localStorage.setItem('onboarding_completed', 'true')
      localStorage.setItem('analytics_notice_shown', '1')
    })
    await reloadInLanguage(page, locale)
    await page.waitForFunction((n) => document.querySelectorAll('.result-card.loaded').length === n, TOTAL, { timeout: 60000 })
    if ((await page.getAttribute('html', 'lang')) !== locale) fail(`the page speaks ${await page.getAttribute('html', 'lang')}, not ${locale}`)

    // The folder browser, as the settings' "add folder" opens it.
    await page.click('[data-test="open-folders"]')
    await page.click('[data-test="settings-tab-directories"]')
    await page.click('[data-test="add-folder"]')
    await browseTo(work)
    // Hidden folders are listed only when asked for.
    const hiddenListed = () => page.locator(`[data-test="fb-entry"][title="${join(work, '.cache')}"]`).count()
    await page.waitForSelector(`[data-test="fb-entry"][title="${photos}"]`, { timeout: 10000 })
    if (await hiddenListed()) fail('the folder browser lists a hidden folder unasked')
    await shots(`folder-browser-${locale}`)
    await page.check('[data-test="fb-show-hidden"]')
    if (!(await hiddenListed())) fail('the folder browser does not list the hidden folder when asked')
    await page.uncheck('[data-test="fb-show-hidden"]')
    await escapeCloses(browser, '[data-test="add-folder"]')
    await page.click('[data-test="settings-tab-general"]')
    await shots(`settings-general-${locale}`)

    // The backup, saved through the page's save dialog.
    await page.click('[data-test="settings-tab-privacy"]')
    await shots(`settings-privacy-${locale}`)
    await page.click('[data-testid="backup-export"]')
    await browseTo(out)
    await shots(`backup-save-${locale}`)
    const backup = join(out, `backup-${locale}.json`)
    await saveAs(out, `backup-${locale}.json`)
    if (!(await pollUntil(() => existsSync(backup), { timeout: 20000 }))) fail('the backup was not written')
    if (JSON.parse(readFileSync(backup, 'utf8')).albums?.length < 2) fail('the backup holds no albums')
    if (looked(locale)) {
      // The backup just saved, previewed before it is applied; Escape applies nothing.
      await page.setInputFiles('[data-testid="backup-file"]', backup)
      await page.waitForSelector('[data-testid="backup-preview"]', { timeout: 20000 })
      await shots(`backup-preview-${locale}`)
      // Replacing asks once more, naming what goes; Cancel applies nothing.
      await page.click('[data-testid="backup-mode-replace"]')
      await page.click('[data-testid="backup-preview-confirm"]')
      await page.waitForSelector('.confirm-card', { timeout: 10000 })
      await shots(`backup-replace-${locale}`)
      await page.click('[data-test="confirm-cancel"]')
      await page.waitForSelector('.confirm-card', { state: 'detached', timeout: 10000 })
      await page.setInputFiles('[data-testid="backup-file"]', backup)
      await page.waitForSelector('[data-testid="backup-preview"]', { timeout: 20000 })
      await escapeCloses('[data-testid="backup-preview"]', null)
      // The behaviour records' Clear asks first too.
      await page.click('[data-test="clear-behavior"]')
      await page.waitForSelector('.confirm-card', { timeout: 10000 })
      await shots(`clear-behavior-${locale}`)
      await page.click('[data-test="confirm-cancel"]')
      // The feedback form over the panel: one Escape closes it, the next the panel.
      await page.click('[data-test="settings-tab-about"]')
      await page.click('[data-test="link-feedback"]')
      await page.waitForSelector('[data-test="feedback-dialog"]')
      await shots(`feedback-${locale}`)
      await escapeCloses('[data-test="feedback-dialog"]', '[data-test="link-feedback"]')
      await escapeCloses('[data-test="settings-panel"]', '[data-test="open-folders"]')
    } else await page.click('[data-test="settings-close"]')

    // The album's ZIP package, saved through the page's save dialog.
    await exportAlbum('a1')
    await browseTo(out)
    await shots(`album-save-${locale}`)
    const zip = join(out, `album-${locale}.zip`)
    await resetToasts()
    await saveAs(out, `album-${locale}`)
    if (!(await pollUntil(() => existsSync(zip), { timeout: 20000 }))) fail(`the package was not written to ${zip}`)
    await closeAlbum()

    // An export that fails says it failed, and why, and copies the list only on request.
    await exportAlbum('a2')
    await resetToasts()
    await saveAs(out, `gone-${locale}`)
    await page.waitForSelector('.toast-error .toast-action', { timeout: 20000 })
    await shots(`album-export-failed-${locale}`)
    const failedText = await page.textContent('.toast-error .toast-message')
    if (/[\u4e00-\u9fff]/.test(failedText) === (locale === 'en-US')) fail(`the failed export reads "${failedText}" in ${locale}`)
    if (existsSync(join(out, `gone-${locale}.zip`))) fail('a failed export left a package')
    const said = await page.evaluate(() => window.__toasts)
    if (said.some((x) => /复制到剪贴板|copied to the clipboard|複製到剪貼簿/.test(x))) fail(`the failed export said ${JSON.stringify(said)}`)
    await page.click('.toast-error .toast-action')
    await toastSeen(() => document.querySelector('.toast-success'))
    await closeAlbum()

    if (looked(locale)) {
      // The album dialogs: the share dialog over the album view closes first, then the view.
      await page.click('[data-testid="sidebar-album-row"][data-id="a1"]')
      await page.waitForSelector('[data-testid="album-view"]')
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="album-view-photo"] img').length === 2, null, { timeout: 20000 })
      await shots(`album-view-${locale}`)
      await page.click('[data-testid="album-view-share"]')
      await page.waitForSelector('[data-testid="album-share"]')
      await shots(`album-share-${locale}`)
      await escapeCloses('[data-testid="album-share"]', '[data-testid="album-view-share"]')
      await escapeCloses('[data-testid="album-view"]', null)
      await page.click('[data-testid="sidebar-album-create"]')
      await page.waitForSelector('[data-testid="album-create"]')
      await shots(`album-create-${locale}`)
      await escapeCloses('[data-testid="album-create"]', '[data-testid="sidebar-album-create"]')
      await page.click('.result-card:not(.slot-empty) >> nth=0', { button: 'right' })
      await page.click('[data-testid="menu-add-to-album"]')
      await page.waitForSelector('[data-testid="album-picker"]')
      await shots(`album-picker-${locale}`)
      await escapeCloses('[data-testid="album-picker"]', null)
      await page.click('[data-testid="sidebar-album-import"]')
      await page.waitForSelector('[data-testid="album-import"]')
      await shots(`album-import-${locale}`)
      await escapeCloses('[data-testid="album-import"]', '[data-testid="sidebar-album-import"]')
      // The smart-album editor, with the rating-at-most rule picked.
      await page.click('[data-testid="sidebar-smart-create"]')
      await page.waitForSelector('[data-testid="smart-editor"]')
      await page.selectOption('[data-testid="smart-row-type"]', 'rating_max')
      await shots(`smart-editor-${locale}`)
      await escapeCloses('[data-testid="smart-editor"]', '[data-testid="sidebar-smart-create"]')
      // The viewer's key help over the viewer: Escape closes the help, the next one the viewer.
      await page.dblclick('.result-card:not(.slot-empty) >> nth=0')
      await page.waitForSelector('[data-test="viewer-canvas"]:not(.loading)', { timeout: 60000 })
      // The viewer ignores keys for a moment after an Escape that closed a dialog over it; a cached
      // preview can bring the viewer up inside that moment.
      await page.waitForTimeout(400)
      await page.keyboard.press('?')
      if (!(await page.waitForSelector('.help-panel[role="dialog"]', { timeout: 10000 }).then(() => true, () => false)))
        fail(`"?" showed no key help over the viewer; layers: ${await page.evaluate(() => [...document.querySelectorAll('[role="dialog"], .dialog-backdrop, .tag-backdrop')].map((e) => e.className).join(', '))}`)
      await shots(`viewer-help-${locale}`)
      await page.keyboard.press('Escape')
      await page.waitForSelector('.help-panel', { state: 'detached' })
      await page.waitForTimeout(300)
      if (!(await page.isVisible('[data-test="image-viewer"]'))) fail('the Escape that closed the key help closed the viewer too')
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', timeout: 10000 })
      // The info dock.
      const lines = await dockButtonLines()
      if (lines.length !== 2 || lines.some((n) => n !== 1)) fail(`the info dock's path buttons take ${lines.join(' and ')} lines at 1400 px in ${locale}`)
      await shots(`info-dock-${locale}`)
    }

    // A tag deleted from the sidebar: one question with its name and photo count; Cancel keeps it.
    if (looked(locale)) {
      if (!(await page.isVisible('[data-testid="sidebar-tag-row"]'))) await page.click('[data-testid="sidebar-tags-group"]')
      await page.click('[data-testid="sidebar-tag-row"]:has-text("海边") [data-testid="sidebar-tag-delete"]')
      await page.waitForSelector('.confirm-card', { timeout: 10000 })
      const asked = await page.textContent('.confirm-card')
      if (!asked.includes('海边') || !asked.includes('2')) fail(`deleting the tag asks "${asked}"`)
      await shots(`tag-delete-${locale}`)
      await page.click('[data-test="confirm-cancel"]')
      await page.waitForSelector('.confirm-card', { state: 'detached', timeout: 10000 })
      if (!(await page.isVisible('[data-testid="sidebar-tag-row"]:has-text("海边")'))) fail('Cancel on the tag question deleted the tag')
    }

    // The package, opened through the page's open dialog, comes back as a new album.
    const before = await page.locator('[data-testid="sidebar-album-row"]').count()
    await page.click('[data-testid="sidebar-album-import"]')
    await page.waitForSelector('[data-testid="album-import"]')
    await page.click('[data-testid="album-import-file"]')
    await browseTo(out)
    await page.waitForSelector(`[data-test="fb-file"][title="${zip}"]`, { timeout: 10000 })
    if (await page.locator('[data-test="fb-file"][title$=".png"]').count()) fail('the open dialog lists files outside its filter')
    // A click selects the package and names it; only Open opens it.
    await page.click(`[data-test="fb-file"][title="${zip}"]`)
    await page.waitForFunction((name) => document.querySelector('[data-test="fb-picked"]')?.textContent === name, zip.split('/').pop(), { timeout: 10000 })
    await page.waitForTimeout(300)
    if (!(await page.isVisible(browser))) fail('a single click on a file opened it')
    await shots(`album-open-${locale}`)
    await page.click('[data-test="fb-choose"]')
    await page.waitForSelector('[data-testid="album-import"]', { state: 'detached', timeout: 20000 })
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="sidebar-album-row"]').length === n + 1, before, { timeout: 20000 })

    // The similar-image picker: the page's open dialog lists the photos; the one picked is searched.
    await page.click('[data-test="search-by-image"]')
    await browseTo(photos)
    await page.waitForSelector(`[data-test="fb-file"][title="${files[1]}"]`, { timeout: 10000 })
    await shots(`image-picker-${locale}`)
    // A double-click opens the file at once.
    await page.dblclick(`[data-test="fb-file"][title="${files[1]}"]`)
    await page.waitForSelector(browser, { state: 'detached', timeout: 20000 })
    await page.waitForFunction(() => document.querySelectorAll('.result-card:not(.slot-empty)').length > 0, null, { timeout: 30000 })

    // Show in folder without a file manager: a toast names the photo's folder and copies it.
    await resetToasts()
    await page.click('.result-card:not(.slot-empty) >> nth=0', { button: 'right' })
    await page.click('[data-test="menu-show-in-folder"]')
    const shown = page.locator('.toast-info', { hasText: photos })
    if (!(await shown.waitFor({ timeout: 20000 }).then(() => true, () => false)))
      fail(`"Show in folder" did not say where the photo is: ${JSON.stringify(await page.evaluate(() => window.__toasts))}`)
    await shots(`show-in-folder-${locale}`)
    await shown.locator('.toast-action').click()

    // The calendar, reached at 760 px through the sidebar drawer.
    await page.setViewportSize({ width: 760, height: 860 })
    await page.waitForTimeout(400) // the window's width is read on its resize event
    await page.click('[data-test="sidebar-toggle"]')
    await page.click('[data-testid="sidebar-calendar"]')
    await page.waitForSelector('[data-test="calendar"] .cal-day.photo', { timeout: 30000 })
    await page.waitForSelector('[data-testid="sidebar"]', { state: 'hidden', timeout: 5000 }) // the drawer gave way
    await shots(`calendar-${locale}`)
    await page.setViewportSize({ width: 1280, height: 860 })
  }
  if (pageFaults.length) fail(`page faults: ${pageFaults.join(' | ')}`)
})
