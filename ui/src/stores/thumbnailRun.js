// The whole library's thumbnail run asked for from the settings, as the scan store offers it:
// whether one was asked for and is under way, its outcome, and its start and stop.
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { keyedText, serverText } from '../lib/pageText.js'

export function thumbnailRun({ thumbGenerating, thumbReady }, ui) {
  // A thumbnail run the user asked for, from its start until the command answers (it answers
  // once the run has ended); the run's progress comes through the thumbnails' live state.
  const thumbRunAsked = ref(false)
  // The outcome of the last run asked for here: { generated, failed }, or null before one ended.
  const thumbRunOutcome = ref(null)
  async function generateThumbnails() {
    if (thumbGenerating.value || thumbRunAsked.value) return
    thumbRunAsked.value = true
    thumbRunOutcome.value = null
    try {
      const answer = await commands.startThumbnailGeneration()
      thumbRunOutcome.value = { generated: Number(answer?.[0]) || 0, failed: Number(answer?.[1]) || 0 }
    } catch (e) {
      ui.showToast(keyedText('settings.privacy.thumbGenFailed', { msg: serverText(errorText(e)) }), 'error')
    } finally {
      thumbRunAsked.value = false
    }
  }
  async function stopThumbnails() {
    try {
      await commands.stopThumbnailGeneration()
    } catch (e) {
      console.warn('Failed to stop thumbnail generation:', e)
      ui.showToast(errorText(e) || keyedText('app.unknownError'), 'error')
    }
  }
  const invalidateThumbnailsReady = () => {
    thumbReady.value = false
  }
  return { thumbRunAsked, thumbRunOutcome, generateThumbnails, stopThumbnails, invalidateThumbnailsReady }
}

