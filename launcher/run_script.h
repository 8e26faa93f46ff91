#pragma once
// Starting the desktop program with administrator rights.

#include <string>

namespace vorlune::launcher {

// Class operations only; no state.
class RunScript {
public:
    // Runs the program at `path` with administrator rights, without arguments, and returns
    // without waiting for it: directly when this process already runs as root, otherwise
    // through pkexec (which asks through the desktop's polkit agent). 0 when the start was
    // handed on; otherwise an errno-style code. A refusal in the dialog is not seen here:
    // pkexec runs detached and ends by itself (exit 126 or 127).
    static int RunTool(const std::string& path);

    // The program to start: "Vorlune" in the folder of this process's own executable
    // (read from /proc/self/exe; never PATH nor the environment). Empty when unknown.
    static std::string ToolPath();
};

}  // namespace vorlune::launcher
