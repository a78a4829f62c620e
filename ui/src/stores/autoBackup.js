// The weekly automatic backup while the window is open: checked at start, then every hour, so a
// window left open past the week still makes its backup. A check that comes while a backup is
// still being written is skipped: a slow write is never overlapped by a second one. When one is
// due and what it writes is the backup document's.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { runAutoBackup, AUTO_BACKUP_CHECK_MS } from '../composables/backupDocument.js'

export const useAutoBackupStore = defineStore('autoBackup', () => {
  // A check under way (a backup that is due is written during it).
  const checking = ref(false)
  let timer = null

  async function check() {
    if (checking.value) return
    checking.value = true
    try {
      await runAutoBackup()
    } finally {
      checking.value = false
    }
  }
  /** Checks now and every hour from now on; settles once the first check has. */
  function start() {
    clearInterval(timer)
    timer = setInterval(check, AUTO_BACKUP_CHECK_MS)
    return check()
  }
  function stop() {
    clearInterval(timer)
    timer = null
  }
  return { checking, check, start, stop }
})
