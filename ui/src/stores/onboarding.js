import { reactive, toRefs } from 'vue'
import { readOnboarded, writeOnboarded } from '../lib/prefs.js'

// Placeholder: only the visibility of the setup flow.
const state = reactive({ visible: !readOnboarded() })

export function open() { state.visible = true }
export function finish() { writeOnboarded(); state.visible = false }

export function useOnboarding() {
  return { ...toRefs(state), open, finish }
}
