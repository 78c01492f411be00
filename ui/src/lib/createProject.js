// Placeholder for the add-project flow. `shell` gives the shell's side of it:
// { closeSheet(), setInstallProjectId(id), openProject(project), showToast(message) }.
export async function createProject({ folder, port, name, url }, shell) {
  void folder; void port; void name; void url
  shell.closeSheet()
  shell.showToast('Project added')
}
