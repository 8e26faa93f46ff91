#pragma once
// Starting the desktop program with administrator rights.

#include <string>

namespace vorlune::launcher {

// Class operations only; no state.
class RunScript {
public:
    // Runs the program at `path` with administrator rights, without arguments: directly
    // (detached) when this process already runs as root, otherwise through pkexec, which
    // asks through the desktop's polkit agent. Returns once pkexec has started the program
    // or ended, never waiting for the program itself: 0 when the start was handed on,
    // EACCES when pkexec ended refusing (126 refused or cancelled, 127 no agent or not
    // authorised), otherwise an errno-style code.
    static int RunTool(const std::string& path);

    // The program to start: "Vorlune" in the folder of this process's own executable
    // (read from /proc/self/exe; never PATH nor the environment). Empty when unknown.
    static std::string ToolPath();
};

}  // namespace vorlune::launcher
