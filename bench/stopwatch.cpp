// Runs one command and prints its wall-clock time in seconds and its peak
// resident memory in KiB, on one line.  Like GNU time, but with microsecond
// resolution, which start-up sized runs need.  The command's standard
// output goes to /dev/null.
//
//     stopwatch COMMAND [ARG...]
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: stopwatch COMMAND [ARG...]\n");
        return 2;
    }
    timespec start, stop;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child < 0) {
        std::perror("stopwatch: fork");
        return 2;
    }
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
            _exit(127);
        execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) {
        std::perror("stopwatch: wait");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &stop);
    double seconds = static_cast<double>(stop.tv_sec - start.tv_sec) +
                     static_cast<double>(stop.tv_nsec - start.tv_nsec) / 1e9;
    std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "stopwatch: %s failed\n", argv[1]);
        return 1;
    }
    return 0;
}
