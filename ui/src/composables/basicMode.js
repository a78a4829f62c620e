// Basic mode: the library without the AI model (none ready and none loading). Search then finds
// the text in photos, dates, places and file names; a described scene finds nothing, so the
// page suggests only what this mode does.
import { computed } from 'vue'
import { useAppStore } from '../stores/app.js'
import { useBackendStore } from '../stores/backend.js'

/** Whether the window runs without the AI model (reactive). */
export function useBasicMode() {
  const app = useAppStore()
  const backend = useBackendStore()
  return computed(() => !app.aiReady && !backend.aiLoading)
}

/** The onboarding's catalogue key for `part` of a slide (e.g. "step3Desc"): its basic-mode wording where it has one. */
export const BASIC_ONBOARDING = new Set(['step1Point1', 'step3Desc', 'step3Point2', 'step4Desc', 'step4Point1'])
export const onboardingKey = (part, basic) => (basic && BASIC_ONBOARDING.has(part) ? `pages.onboardingBasic.${part}` : `pages.onboarding.${part}`)
