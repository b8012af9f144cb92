// Starting a child process for tests: standard input from /dev/null (or a
// file or FIFO given), output
// to files (never a pipe that nobody reads), and the signals a test may have
// blocked or ignored (a shell ignores SIGINT in the background, Qt blocks
// some) back at their defaults in the child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

struct SpawnOptions {
  std::vector<std::string> args;  // the program's path first
  std::string outPath;            // standard output
  std::string errPath;            // standard error; empty: with the output
  bool append = false;            // add to the files instead of truncating them
  std::string workDir;            // empty: the test's own
  std::string inPath;             // standard input; empty: /dev/null
};

// 0 and the child's id in `pid`, or the error number of posix_spawn.
inline int SpawnChild(SpawnOptions launch, pid_t& pid) {
  std::vector<char*> argv;
  for (std::string& a : launch.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int mode = O_WRONLY | O_CREAT | (launch.append ? O_APPEND : O_TRUNC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, 0, launch.inPath.empty() ? "/dev/null" : launch.inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, launch.outPath.c_str(), mode, 0644);
  if (launch.errPath.empty())
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, launch.errPath.c_str(), mode, 0644);
  if (!launch.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const int error = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) pid = -1;
  return error;
}
