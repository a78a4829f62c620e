// Photo tags (sync_get_tags: path -> names) and favourites (sync_get_favorites) as the sidebar,
// the tag dialog and the filters read them. `tagsVersion` grows on every change so views that
// derive from the map recompute; `aiTagNames` are the names automatic tagging produced.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'

export const useTagsStore = defineStore('tags', () => {
  const imageTags = ref({})
  const tagsVersion = ref(0)
  const favorites = ref([])
  const aiTagNames = ref([])
  const autoTagLoading = ref(false)

  async function loadTags() {
    try {
      const res = await commands.syncGetTags()
      imageTags.value = res?.tags && typeof res.tags === 'object' ? res.tags : {}
      tagsVersion.value++
      return null
    } catch (e) {
      return errorText(e)
    }
  }

  async function loadFavorites() {
    try {
      const res = await commands.syncGetFavorites()
      favorites.value = Array.isArray(res?.favorites) ? res.favorites : []
      return null
    } catch (e) {
      return errorText(e)
    }
  }

  return { imageTags, tagsVersion, favorites, aiTagNames, autoTagLoading, loadTags, loadFavorites }
})
