// launcher: starts the desktop program Vorlune, installed beside it, with administrator
// rights and ends at once. It has no window; the only thing the user sees is the polkit
// agent's password dialog. On X11 and Wayland there is nothing to do to come to the front:
// the desktop entry starts it in front. Every failure (no Vorlune, no pkexec, a refusal)
// ends silently with exit code 0.

#include "launcher/run_script.h"

int main() {
    vorlune::launcher::RunScript::RunTool(vorlune::launcher::RunScript::ToolPath());
    return 0;
}
