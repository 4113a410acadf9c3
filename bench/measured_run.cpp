// Runs a program once the way the benchmarks time a whole process: its wall
// time from its start to its end, and its peak resident memory from the
// kernel's account of it (wait4), so that no timing program's own start and
// end are in the figure.
//
//   measured_run STDOUT STDERR PROGRAM [ARGUMENTS...]
//
// The program's standard output and error go to the two files named. Prints
// "WALL_MS PEAK_KIB" on its own standard output; exits 1, saying why on
// standard error, when the program cannot be started or does not end with 0.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

double milliseconds(const timespec& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_nsec / 1e6; }

int fail(const char* what, const char* name, int error) {
    std::fprintf(stderr, "measured_run: %s %s: %s\n", what, name, std::strerror(error));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: measured_run STDOUT STDERR PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);

    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[3], &files, nullptr, argv + 3, environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) return fail("cannot start", argv[3], spawned);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) return fail("cannot wait for", argv[3], errno);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "measured_run: %s ended with %s %d (its errors are in %s)\n", argv[3],
                     WIFEXITED(status) ? "exit status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), argv[2]);
        return 1;
    }
    std::printf("%.3f %ld\n", milliseconds(end) - milliseconds(start), usage.ru_maxrss);
    return 0;
}
