// The background update check: 5 s after start, then once a day while the window stays open, at
// most once per 24 hours across restarts (the last successful check is remembered). A version
// the user skipped is not announced again by it, and a failed check leaves the last time as it
// was, so the next start tries again. A build without a feed has nothing to check: it is not
// run (a back end that cannot say is checked, and answers that it cannot update). A version
// found is marked on the settings and announced in a toast whose action leads to the update
// block (`openUpdates`, the window's).
import { defineStore } from 'pinia'
import { commands } from '../ipc/commands.js'
import { readText, writeText } from '../lib/storage.js'
import { keyedText } from '../lib/pageText.js'
import { announcedVersion, LAST_UPDATE_CHECK_KEY, SKIPPED_UPDATE_KEY, UPDATE_CHECK_EVERY_MS, UPDATE_CHECK_DELAY_MS } from '../lib/updates.js'
import { useAppStore } from './app.js'
import { useUiStore } from './ui.js'

export const useUpdateCheckStore = defineStore('updateCheck', () => {
  const app = useAppStore()
  const ui = useUiStore()
  let timer = null
  // Each start is a run of its own; what a stopped run's check answers is dropped.
  let run = 0
  let openUpdates = () => {}

  function schedule(mine, ms) {
    if (mine !== run) return
    clearTimeout(timer)
    timer = setTimeout(() => check(mine), Math.max(0, ms))
  }
  function announce(info) {
    app.updateAvailable = true
    app.latestUpdateInfo = info
    ui.showToast(keyedText('app.updateFound', { version: info.version }), 'info', { label: keyedText('app.updateView'), onClick: openUpdates })
  }
  async function check(mine) {
    timer = null
    if (mine !== run) return
    const since = Date.now() - (Number(readText(LAST_UPDATE_CHECK_KEY)) || 0)
    // A stored time ahead of the clock (the clock was set back) does not hold the check off.
    if (since >= 0 && since < UPDATE_CHECK_EVERY_MS) return schedule(mine, UPDATE_CHECK_EVERY_MS - since)
    try {
      const info = await commands.checkForUpdates()
      if (mine !== run) return
      writeText(LAST_UPDATE_CHECK_KEY, String(Date.now()))
      if (announcedVersion(info, readText(SKIPPED_UPDATE_KEY))) announce(info)
    } catch (e) {
      console.warn('[Update] auto-check failed:', e)
    }
    schedule(mine, UPDATE_CHECK_EVERY_MS)
  }

  /** Starts the check, unless the build has no feed; settles once that is known. */
  async function start(opts = {}) {
    const mine = ++run
    clearTimeout(timer)
    openUpdates = opts.openUpdates || (() => {})
    const feed = await commands.hasUpdateFeed().catch(() => true)
    if (feed === false) return
    schedule(mine, UPDATE_CHECK_DELAY_MS)
  }
  function stop() {
    run++
    clearTimeout(timer)
    timer = null
  }
  return { start, stop }
})
