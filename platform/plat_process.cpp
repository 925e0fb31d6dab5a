// Programs run with posix_spawnp over an argument vector; the only descriptors the child gets
// are the standard ones (and the output pipe in place of its standard output).
#include "platform/plat_process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <atomic>
#include <sys/wait.h>
#include <unistd.h>

// Starts programs from an argument vector and turns the way they end into a plain status number.
// VqPopen and VqSystem both go through spawn. VqPopen adds a pipe and returns a handle, which
// VqPgetline reads and VqPclose drains, reaps and frees, so a successful VqPopen has to be paired
// with one VqPclose. Failed starts leave through not_started, which sets the status and errno
// together. The processor count and the pid check share nothing with the handles.
extern char **environ;

struct VqProcess {
    pid_t pid;
    FILE *out;
};

namespace {

constexpr int kNotStarted = 127;

// Spawns argv with output_fd (when >= 0) as its standard output. 0 and the pid, or an errno.
int spawn(const char *const argv[], int output_fd, pid_t *pid) {
    if (argv == nullptr || argv[0] == nullptr)
        return EINVAL;
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0)
        return rc;
    if (output_fd >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    // The child carries out these actions in the order they were added, so the pipe has to become
    // standard output before everything from descriptor 3 up is closed.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (rc == 0)
        rc =
            posix_spawnp(pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

int wait_for(pid_t pid, int *status) {
    int raw = 0;
    pid_t r;
    // A signal handled by the caller can interrupt waitpid before the child has ended, so EINTR
    // means wait again.
    do {
        r = waitpid(pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    // A signal gives 128 plus its number: a program ended by SIGKILL (9) reports 137.
    if (status != nullptr)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : raw;
    return 0;
}

int not_started(int err, int *status) {
    if (status != nullptr)
        *status = kNotStarted;
    errno = err;
    return -1;
}

} // namespace

int VqPopen(VqProcess **handle, const char *const argv[], int *status) {
    if (handle == nullptr)
        return not_started(EINVAL, status);
    *handle = nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return not_started(errno, status);
    pid_t pid = 0;
    int rc = spawn(argv, fds[1], &pid);
    // The parent gives up its write end at once. While any copy of it is open, a reader of the
    // pipe never sees end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return not_started(rc, status);
    }
    FILE *out = fdopen(fds[0], "r");
    auto *p = static_cast<VqProcess *>(malloc(sizeof(VqProcess)));
    if (out == nullptr || p == nullptr) {
        int err = errno != 0 ? errno : ENOMEM;
        // The read end is closed before the wait, since a child blocked on a full pipe would
        // otherwise never finish. fclose closes the descriptor as well, so only one branch may
        // run.
        if (out != nullptr)
            fclose(out);
        else
            close(fds[0]);
        free(p);
        wait_for(pid, nullptr);
        return not_started(err, status);
    }
    p->pid = pid;
    p->out = out;
    *handle = p;
    if (status != nullptr)
        *status = 0;
    return 0;
}

int VqPgetline(VqProcess *handle, char *buffer, size_t size, size_t *length) {
    if (handle == nullptr || buffer == nullptr || size == 0)
        return -1;
    size_t n = 0;
    int c = EOF;
    // Room is tested before getc, so no character is read and then dropped. With size 4, the line
    // abcdef comes as abc, then def, then an empty piece for its newline.
    while (n + 1 < size && (c = getc(handle->out)) != EOF && c != '\n')
        buffer[n++] = static_cast<char>(c);
    buffer[n] = '\0';
    if (length != nullptr)
        *length = n;
    // Text that ends without a newline still counts as a line; the next call reports the end.
    if (c == EOF && n == 0)
        return ferror(handle->out) ? -1 : 0;
    return 1;
}

int VqPclose(VqProcess *handle, int *status) {
    if (handle == nullptr)
        return -1;
    // Drain, so that a program still writing ends normally rather than by SIGPIPE.
    char sink[512];
    while (fread(sink, 1, sizeof sink, handle->out) > 0) {
    }
    fclose(handle->out);
    int rc = wait_for(handle->pid, status);
    // The handle is gone even when the wait failed, so it must not be closed a second time.
    free(handle);
    return rc;
}

int VqSystem(const char *const argv[], int *status, int wait) {
    pid_t pid = 0;
    int rc = spawn(argv, -1, &pid);
    if (rc != 0)
        return not_started(rc, status);
    if (wait == 0) {
        if (status != nullptr)
            *status = 0;
        return 0;
    }
    return wait_for(pid, status);
}

namespace {
std::atomic<int> g_processor_count{0};
} // namespace

int VqGetProcessorCount(int *count) {
    if (count == nullptr)
        return 0;
    int n = g_processor_count.load(std::memory_order_relaxed);
    if (n == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        // Accepts 1 to 1048576 processors; anything else becomes -1 and ends as a failure with
        // *count untouched.
        n = online > 0 && online <= 1 << 20 ? static_cast<int>(online) : -1;
    }
    if (n < 0)
        return 0;
    *count = n;
    return 1;
}

void plat_set_processor_count(int count) {
    g_processor_count.store(count, std::memory_order_relaxed);
}

int VqProcessExist(int pid, int) {
    // To kill, zero and negative numbers mean process groups, so they must not reach the call
    // below.
    if (pid <= 0)
        return 0;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? 1 : 0;
}
