#include "base/process_exit.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace camdrv::base {
namespace {

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// An object whose destructor would tell if static destructors ran.
struct Tattler {
  int fd;
  ~Tattler() { WriteAll(fd, "[static destructor]"); }
};

struct Outcome {
  std::string output;  // what the child wrote to the pipe (its stdout too)
  int status;          // exit status, -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, 0 when none did
};

// Runs body in a child whose stdout is the pipe; body ends with Exit.
template <class Body>
Outcome RunChild(Body body) {
  int p[2];
  if (pipe(p) != 0) return {"pipe failed", -1};
  std::fflush(nullptr);  // nothing buffered here may be written twice
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDOUT_FILENO);
    body(p[1]);
    _exit(100);  // body must not return
  }
  close(p[1]);
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  return {out, WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, WIFSIGNALED(ws) ? WTERMSIG(ws) : 0};
}

TEST(Exit, RunsHooksInOrderFlushesAndSkipsStaticDestructors) {
  const Outcome o = RunChild([](int fd) {
    static Tattler tattler{fd};
    AddExitFlush([fd] { WriteAll(fd, "[first]"); });
    AddExitFlush([fd] {
      WriteAll(fd, "[second]");
      AddExitFlush([fd] { WriteAll(fd, "[added late]"); });
    });
    AddExitFlush([] { throw std::runtime_error("hook failed"); });
    AddExitFlush([fd] { WriteAll(fd, "[after failure]"); });
    // Buffered in stdio (the pipe is fully buffered): only a flush writes it.
    std::printf("[buffered]");
    Exit(3);
  });
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.output, "[first][second][after failure][added late][buffered]");
}

TEST(Exit, HookCallingExitFinishesTheOthersOnce) {
  const Outcome o = RunChild([](int fd) {
    AddExitFlush([fd] { WriteAll(fd, "[a]"); });
    AddExitFlush([fd] {
      WriteAll(fd, "[b]");
      Exit(7);
    });
    AddExitFlush([fd] { WriteAll(fd, "[c]"); });
    Exit(3);
  });
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(o.output, "[a][b][c]");
}

TEST(Exit, WithoutHooksStillFlushes) {
  const Outcome o = RunChild([](int) {
    std::printf("last words");
    Exit(0);
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.output, "last words");
}

// A stop signal taken by a waiter thread while the signal is blocked everywhere:
// the process still ends as killed by it, after the flush.
TEST(ExitBySignal, FlushesThenEndsByTheSignalEvenWhileItIsBlocked) {
  for (int sig : {SIGTERM, SIGINT}) {
    const Outcome o = RunChild([sig](int fd) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      AddExitFlush([fd] { WriteAll(fd, "[hook]"); });
      std::printf("[buffered]");
      ExitBySignal(sig);
    });
    EXPECT_EQ(o.status, -1) << sig;
    EXPECT_EQ(o.signal, sig);
    EXPECT_EQ(o.output, "[hook][buffered]");
  }
}

}  // namespace
}  // namespace camdrv::base
