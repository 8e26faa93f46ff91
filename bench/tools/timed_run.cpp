// Runs one command as a whole process and prints "seconds peak_kib" on one line: the wall
// time from fork to reap on the monotonic clock, and the child's peak resident memory from
// wait4's resource usage. GNU time gives the same peak but the elapsed time in hundredths
// of a second only, too coarse for commands that take a few tens of milliseconds.
//
//   timed_run [--stdout FILE] -- COMMAND [ARG ...]
// The command's standard output goes to FILE (default /dev/null), its standard error to
// /dev/null. The exit status is the command's (125 when it could not be started).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
    const char* out = "/dev/null";
    int at = 1;
    if (at + 1 < argc && std::strcmp(argv[at], "--stdout") == 0) {
        out = argv[at + 1];
        at += 2;
    }
    if (at < argc && std::strcmp(argv[at], "--") == 0)
        ++at;
    if (at >= argc) {
        std::fprintf(stderr, "usage: timed_run [--stdout FILE] -- COMMAND [ARG ...]\n");
        return 2;
    }
    const int sink = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0 || quiet < 0) {
        std::perror("timed_run: open");
        return 125;
    }
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("timed_run: fork");
        return 125;
    }
    if (child == 0) {
        dup2(sink, 1);
        dup2(quiet, 2);
        execvp(argv[at], argv + at);
        _exit(125);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0)
        if (errno != EINTR) {
            std::perror("timed_run: wait4");
            return 125;
        }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
