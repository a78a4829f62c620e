// What the clean-up views (duplicates, blurry photos) act through: the commands, the one
// confirmation dialog, the toasts, what follows a deletion and the thumbnails of their tiles.
import { commands } from '../ipc/commands.js'
import { useUiStore } from './ui.js'
import { useConfirmStore } from './confirm.js'
import { useThumbnailStore } from './thumbnails.js'
import { usePhotoRemovalsStore } from './photoRemovals.js'

export function cleanupContext() {
  const ui = useUiStore()
  const confirmStore = useConfirmStore()
  const thumbs = useThumbnailStore()
  const removals = usePhotoRemovalsStore()
  return {
    commands,
    confirm: (o) => confirmStore.confirm(o),
    showToast: (...a) => ui.showToast(...a),
    onDeleted: (paths) => removals.dropRemoved(paths),
    loadThumbnails: (paths) => thumbs.loadVisible(paths),
  }
}
