// Runs commands many times, each by fork, exec and wait4, and prints for each
// the median wall time and the peak resident memory the kernel counted for
// it. The commands take turns, run by run, so that the machine's drift falls
// on all of them alike, and in a new order each round: what a command leaves
// in the processor's caches (the pages of a shared library it loaded, say)
// must not always help or hinder the same next one.
// Small and static, so that nothing of the launcher is counted for the child.
//
// launcher RUNS LABEL REMOVE COMMAND [ARG...] [-- LABEL REMOVE COMMAND [ARG...]]...
// REMOVE is deleted (a file, or a folder tree) before each of that command's
// runs, outside its timing; "-" deletes nothing. A command given after "+"
// instead of "--" always runs right after the one before it, for a command
// that must find what that one left.
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Command {
  const char* label;
  const char* remove;
  std::vector<char*> argv;
  std::vector<double> micros;
  long peakKiB = 0;
};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

double Micros(const timespec& t) { return t.tv_sec * 1e6 + t.tv_nsec / 1e3; }

bool RunOnce(Command& command) {
  if (command.remove != nullptr) nftw(command.remove, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child == 0) {
    const int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDOUT_FILENO);
    execv(command.argv[0], command.argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    std::fprintf(stderr, "%s: %s failed (wait status %d)\n", command.label, command.argv[0],
                 status);
    return false;
  }
  command.micros.push_back(Micros(end) - Micros(start));
  command.peakKiB = std::max(command.peakKiB, usage.ru_maxrss);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s RUNS LABEL REMOVE COMMAND [ARG...] [-- or + ...]\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<Command> commands;
  std::vector<bool> followsPrevious;
  bool follows = false;
  for (int i = 2; i + 2 < argc;) {
    Command command;
    command.label = argv[i];
    command.remove = std::strcmp(argv[i + 1], "-") == 0 ? nullptr : argv[i + 1];
    for (i += 2; i < argc && std::strcmp(argv[i], "--") != 0 && std::strcmp(argv[i], "+") != 0;
         ++i) {
      command.argv.push_back(argv[i]);
    }
    command.argv.push_back(nullptr);
    commands.push_back(command);
    followsPrevious.push_back(follows);
    follows = i < argc && std::strcmp(argv[i], "+") == 0;
    ++i;  // past the separator
  }
  // Each unit is a command and those that follow it; the units are shuffled.
  std::vector<std::vector<Command*>> units;
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (!followsPrevious[c] || units.empty()) units.emplace_back();
    units.back().push_back(&commands[c]);
  }
  // A fixed seed: the same orders on every run of the benchmark.
  std::mt19937 orders(1);
  for (int run = 0; run < runs; ++run) {
    std::shuffle(units.begin(), units.end(), orders);
    for (const std::vector<Command*>& unit : units) {
      for (Command* command : unit) {
        if (!RunOnce(*command)) return 1;
      }
    }
  }
  for (Command& command : commands) {
    std::sort(command.micros.begin(), command.micros.end());
    std::printf("%s %.1f %ld\n", command.label, command.micros[command.micros.size() / 2],
                command.peakKiB);
  }
  return 0;
}
