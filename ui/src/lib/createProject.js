// The add-project flow, run by the shell when the new-project sheet creates. `shell` gives the
// shell's side of it: { closeSheet(), startFailed(message), setInstallProjectId(id), openProject(project),
// showToast(message) }.
// The flow goes on when the sheet is closed by hand: it belongs to the shell, not to the sheet.
import { invoke } from './bridge.js'
import { refresh } from '../stores/projects.js'
import { rekey, start, waitUntilReady } from '../stores/servers.js'

export const READY_LIMIT_MS = 12_000

export async function createProject({ folder, port, name, url }, shell) {
  // The project's id is not known until the server has created it.
  const key = `__add_${Date.now()}`
  const refused = await start(key, folder, port)
  if (refused) {
    // Nothing will answer: say why at once, with the sheet still open to try another port. The
    // project stays listed (stopped) when the command got as far as creating it.
    shell.startFailed(refused)
    await refresh()
    return
  }
  const project = await waitUntilReady((p) => p.path === folder, READY_LIMIT_MS)
  shell.closeSheet()
  if (project) {
    rekey(key, project.id)
    try {
      await invoke('update_project', { projectId: project.id, name, url: url ? url : null })
    } catch (e) {
      // The server runs and the project keeps its folder's name; nothing else is shown.
      console.warn('Failed to store the new project\'s details:', e)
      return
    }
    await refresh()
    shell.setInstallProjectId(project.id)
    shell.openProject(project)
  } else {
    await refresh()
  }
  shell.showToast('Project added')
}
