import { reactive, toRaw, toRefs } from 'vue'
import { errorText, invoke } from '../lib/bridge.js'

// One shared list of the open project's annotations, newest first, as list_annotations answers it
// (without the agent's raw `events`, which no screen shows). Records are always replaced whole.
const state = reactive({ annotations: [], loading: false, error: null })

// The file identity of the answer the list holds: a poll while nothing was saved is answered
// "unchanged" without reading the file, and the list is left as it is. It holds only for the
// very list that answer gave; once the list was changed otherwise (a live event), the next
// listing reads the file again.
let listedIdentity = null
let identifiedList = null
const heldIdentity = () => (toRaw(state.annotations) === identifiedList ? listedIdentity : null)

// Asks for the list as the screens need it; `since`: the identity of an answer already held.
// Answers { list, identity }, with `list` null when the file is still the one of `since`. (An
// older command answers a bare list.)
// With `id`, the list holds only that annotation.
export async function listAnnotations(projectId, since = null, id = undefined) {
  const args = { projectId, events: false, since }
  if (id !== undefined) args.id = id
  const answer = await invoke('list_annotations', args)
  if (Array.isArray(answer)) return { list: answer, identity: null }
  if (answer && answer.unchanged === true && since !== null) return { list: null, identity: answer.identity }
  const list = answer && Array.isArray(answer.annotations) ? answer.annotations : []
  return { list, identity: answer?.identity ?? null }
}

// Listings may overlap (poll, selection, port change): the last to answer sets the list, and
// `loading` stays on until none is under way.
let pending = 0
// The project the list belongs to. A listing of another project that answers late (the view was
// switched meanwhile) must not put that project's tasks on screen.
let listedProject = null

export async function fetchAnnotations(projectId) {
  if (listedProject !== projectId) {
    listedProject = projectId
    listedIdentity = null
    state.annotations = []
  }
  pending += 1
  state.loading = true
  state.error = null
  try {
    const { list, identity } = await listAnnotations(projectId, heldIdentity())
    if (listedProject === projectId && list) {
      state.annotations = list
      listedIdentity = identity
      identifiedList = toRaw(state.annotations)
    }
  } catch (e) {
    if (listedProject === projectId) {
      state.error = errorText(e)
      state.annotations = []
      listedIdentity = null
    }
    console.warn('[annotations] Could not list annotations:', e)
  } finally {
    pending -= 1
    state.loading = pending > 0
  }
}

// A listing another screen already holds for the project (the overview's, as it opens it), with
// its file identity: the list starts from it, and the tasks view's first listing is answered
// "unchanged" when the file was not saved since, instead of reading a long history again.
export function adoptListing(projectId, list, identity) {
  if (!Array.isArray(list) || identity == null) return
  listedProject = projectId
  state.annotations = list
  state.error = null
  listedIdentity = identity
  identifiedList = toRaw(state.annotations)
}

// A fresh copy of one annotation; the shared list is left alone. None when absent or on failure.
export async function fetchAnnotation(projectId, annotationId) {
  try {
    const held = listedProject === projectId ? heldIdentity() : null
    let { list } = await listAnnotations(projectId, held, annotationId)
    // Unchanged since the shared list was read: its copy is as fresh as the file's.
    if (!list) list = listedProject === projectId ? state.annotations : []
    return list.find((a) => a && a.id === annotationId) || null
  } catch (e) {
    console.warn('[annotations] Could not read annotation:', e)
    return null
  }
}

// Posts to the project server: the annotation of a 2xx answer. Any other answer, or none, rejects
// with a text the view can show: the server's own error where it sent one.
async function post(port, token, annotationId, action, body) {
  const url = `http://localhost:${port}/annotations/${encodeURIComponent(annotationId)}/${action}`
  const headers = { Authorization: `Bearer ${token}` }
  const init = { method: 'POST', headers }
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  let res
  try {
    res = await fetch(url, init)
  } catch (e) {
    console.warn(`[annotations] ${action} failed:`, e)
    throw new Error(`Could not reach the project server (${errorText(e)})`)
  }
  if (!res.ok) {
    // {"error": …} from the routes; the body reader's rejections are plain text.
    let detail = ''
    try {
      const text = await res.text()
      try {
        detail = JSON.parse(text)?.error ?? ''
      } catch {
        detail = text
      }
    } catch {
      // no body to read
    }
    detail = String(detail ?? '').trim()
    console.warn(`[annotations] ${action} answered ${res.status}`, detail)
    throw new Error(detail || `The project server answered ${res.status}`)
  }
  return await res.json()
}

export const reply = (port, token, annotationId, text) => post(port, token, annotationId, 'reply', { feedback: text })
export const approve = (port, token, annotationId) => post(port, token, annotationId, 'approve')
export const reject = (port, token, annotationId) => post(port, token, annotationId, 'reject')

export function useAnnotations() {
  return { ...toRefs(state), fetchAnnotations, fetchAnnotation, reply, approve, reject }
}

// The shared state itself, for code outside components (and tests).
export const annotationsState = state
