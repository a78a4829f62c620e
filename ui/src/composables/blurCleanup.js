// The blurry-photo clean-up view's state: the blur scan of unscored photos with progress, the
// list below a threshold (slider debounced 300 ms; an older answer is dropped), selection and
// deletion to the Trash.
import { ref } from 'vue'
import { t } from '../i18n/index.js'
import { createCommands } from '../ipc/commands.js'
import { Channel as IpcChannel } from '../ipc/ipc.js'

export function createBlurCleanup({ invoke, confirm = async () => true, showToast = () => {}, Channel = IpcChannel, onDeleted = () => {}, setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  const commands = createCommands(invoke)
  const blurOpen = ref(false)
  const blurScanning = ref(false)
  const blurLoading = ref(false)
  const blurProgress = ref({ current: 0, total: 0 })
  const blurThreshold = ref(60)
  const blurPhotos = ref([])
  const blurTotal = ref(0)
  const blurTotalSaveable = ref(0)
  const blurSelected = ref(new Set())
  const blurDeleting = ref(false)
  let listRun = 0
  let timer = null

  async function loadList() {
    const mine = ++listRun
    blurLoading.value = true
    try {
      const r = await commands.getBlurryPhotos(blurThreshold.value, 2000)
      if (mine !== listRun) return
      blurPhotos.value = r.photos
      blurTotal.value = r.total
      blurTotalSaveable.value = r.totalSaveableBytes
      const keep = new Set(r.photos.map((p) => p.path))
      blurSelected.value = new Set([...blurSelected.value].filter((p) => keep.has(p)))
    } catch (e) {
      if (mine === listRun) console.error('Blurry list failed:', e)
    } finally {
      if (mine === listRun) blurLoading.value = false
    }
  }

  async function open() {
    blurOpen.value = true
    let remaining = 0
    try {
      remaining = (await commands.getBlurScanStatus()).remaining
    } catch (e) {
      console.error('Blur status failed:', e)
    }
    if (remaining > 0) await scan()
    else await loadList()
  }

  async function scan() {
    blurScanning.value = true
    blurProgress.value = { current: 0, total: 0 }
    const channel = new Channel((m) => {
      blurProgress.value = { current: Math.max(blurProgress.value.current, m.current), total: Math.max(blurProgress.value.total, m.total) }
    })
    try {
      await commands.scanBlurScores(channel)
      blurScanning.value = false
      await loadList()
    } catch (e) {
      blurScanning.value = false
      console.error('Blur scan failed:', e)
      showToast(t('app.blurScanFailed', { msg: String(e) }), 'error')
    } finally {
      channel.close?.()
    }
  }

  function onThresholdChange(value) {
    blurThreshold.value = Number(value)
    if (timer !== null) clearTimer(timer)
    timer = setTimer(() => {
      timer = null
      loadList()
    }, 300)
  }

  function toggle(path) {
    const next = new Set(blurSelected.value)
    if (next.has(path)) next.delete(path)
    else next.add(path)
    blurSelected.value = next
  }
  const selectAll = () => (blurSelected.value = new Set(blurPhotos.value.map((p) => p.path)))
  const clearSelection = () => (blurSelected.value = new Set())
  const invertSelection = () => (blurSelected.value = new Set(blurPhotos.value.map((p) => p.path).filter((p) => !blurSelected.value.has(p))))

  async function deleteSelected() {
    const paths = [...blurSelected.value]
    if (blurDeleting.value || paths.length === 0) return
    if (!(await confirm({ title: t('app.deleteBlurryTitle'), message: t('app.deleteBlurryDesc', { n: paths.length }), danger: true }))) return
    blurDeleting.value = true
    try {
      let deleted = []
      let failed = 0
      try {
        const r = await commands.deleteImages(paths)
        deleted = r.deleted || []
        failed = (r.failed || []).length
      } catch (e) {
        console.error('批量删除失败', e)
        failed = paths.length
      }
      blurSelected.value = new Set()
      if (failed > 0) showToast(t('app.blurDeletedPartial', { n: deleted.length, failed }), 'error')
      else showToast(t('app.deletedBlurry', { n: deleted.length }), 'success')
      if (deleted.length > 0) {
        onDeleted(deleted)
        await loadList()
      }
    } finally {
      blurDeleting.value = false
    }
  }

  function close() {
    if (timer !== null) clearTimer(timer)
    timer = null
    blurOpen.value = false
  }

  return {
    blurOpen, blurScanning, blurLoading, blurProgress, blurThreshold, blurPhotos, blurTotal, blurTotalSaveable, blurSelected, blurDeleting,
    open, scan, loadList, onThresholdChange, toggle, selectAll, clearSelection, invertSelection, deleteSelected, close,
  }
}
