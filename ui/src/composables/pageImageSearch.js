// Search by example image from anywhere on the page: a file picked in the search box, an image
// pasted outside a dialog, or an image file dropped on the window. The viewer gives way to the
// results. `usePageImageSearch` binds the page's paste and drop for the component's lifetime.
import { onMounted, onUnmounted } from 'vue'
import { imageFromTransfer, readAsBase64 } from './pastedImage.js'
import { useSearchStore } from '../stores/search.js'
import { useUiStore } from '../stores/ui.js'

/** Searches for photos like `img`: {kind: 'path', value} for a picked file, else base64 bytes. */
export function searchSimilarImage(img) {
  if (!img?.value) return
  const search = useSearchStore()
  useUiStore().viewerOpen = false
  if (img.kind === 'path') search.searchSimilarExternal(img.value)
  else search.searchSimilarPasted(img.value)
}

const DROPPED_IMAGE = /\.(jpe?g|png|gif|webp|bmp|tiff?)$/i
const carriesFiles = (e) => [...(e.dataTransfer?.types || [])].includes('Files')
// An image pasted or dropped into a dialog (the feedback form, an import field) is the dialog's.
const inDialog = (e) => !!e.target?.closest?.('[role="dialog"]')

async function onPaste(e) {
  if (e.defaultPrevented || inDialog(e)) return
  const file = imageFromTransfer(e.clipboardData)
  if (!file) return
  e.preventDefault()
  try {
    searchSimilarImage({ kind: 'base64', value: await readAsBase64(file) })
  } catch (err) {
    console.warn('读取粘贴的图片失败:', err)
  }
}
function onDragOver(e) {
  if (!e.defaultPrevented && carriesFiles(e)) e.preventDefault()
}
// A browser hands over the dropped file, not its path: its bytes go the pasted image's way.
// A dropped file is never left to the browser, whose default opens it in place of the page.
async function onDrop(e) {
  if (e.defaultPrevented || !carriesFiles(e)) return
  e.preventDefault()
  if (inDialog(e)) return
  const file = [...(e.dataTransfer?.files || [])].find((f) => DROPPED_IMAGE.test(f.name))
  if (!file) return
  try {
    searchSimilarImage({ kind: 'base64', value: await readAsBase64(file) })
  } catch (err) {
    console.warn('读取拖入的图片失败:', err)
  }
}

const LISTENERS = [
  ['paste', onPaste],
  ['dragover', onDragOver],
  ['drop', onDrop],
]
export function usePageImageSearch(target = globalThis.window) {
  onMounted(() => LISTENERS.forEach(([name, fn]) => target.addEventListener(name, fn)))
  onUnmounted(() => LISTENERS.forEach(([name, fn]) => target.removeEventListener(name, fn)))
}
