#include "launcher/run_script.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VORLUNE_PKEXEC_PATH
#define VORLUNE_PKEXEC_PATH "/usr/bin/pkexec"
#endif

namespace vorlune::launcher {

namespace {

// Standard streams on /dev/null: the launcher and what it starts stay silent.
void silence_standard_streams() {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
}

// Starts argv[0] with the given arguments in a new session, as a grandchild, so that it is
// neither a child of the launcher nor tied to its terminal. execv: no shell, no PATH, so a
// path with blanks is one argument.
int spawn_detached(const char* const argv[]) {
    pid_t child = fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0)
            _exit(grandchild < 0 ? 1 : 0);
        silence_standard_streams();
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
}

// Runs pkexec as a child in a new session and returns once it has either started the
// program or ended. pkexec asks polkit on behalf of its parent process and refuses to act
// for a parent that has gone, so the launcher has to live until then; it learns the moment
// from a pipe whose write end only pkexec holds: pkexec marks every descriptor above 2
// close-on-exec, so the pipe reads end-of-file when it has exec'd the program or exited.
int run_pkexec(const char* const argv[]) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return errno;
    fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return error;
    }
    if (child == 0) {
        setsid();
        silence_standard_streams();
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(pipe_fds[1]);
    char byte;
    for (;;) {
        ssize_t n = read(pipe_fds[0], &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    close(pipe_fds[0]);
    // Ended already: refused, cancelled or no agent (126, 127). Otherwise it is the program
    // now and runs on without the launcher.
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child && WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return EACCES;
    return 0;
}

}  // namespace

std::string RunScript::ToolPath() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    std::string self(buffer, static_cast<size_t>(length));
    size_t slash = self.rfind('/');
    if (slash == std::string::npos)
        return {};
    return self.substr(0, slash + 1) + "Vorlune";
}

int RunScript::RunTool(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return EINVAL;
    if (access(path.c_str(), X_OK) != 0)
        return errno;
    if (geteuid() == 0) {
        const char* argv[] = {path.c_str(), nullptr};
        return spawn_detached(argv);
    }
    const char* pkexec = VORLUNE_PKEXEC_PATH;
    if (access(pkexec, X_OK) != 0)
        return errno;
    const char* argv[] = {pkexec, path.c_str(), nullptr};
    return run_pkexec(argv);
}

}  // namespace vorlune::launcher
