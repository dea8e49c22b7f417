// Programs run as subprocesses for the tool's tests: standard input from a
// string, standard output and error collected, run to the end or in the
// background. QUOR_PRYMX_CFG_PATH is never passed on.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace QuorTest {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

struct Outcome {
  int status = -1;  // exit status, or 128 + the signal
  std::string out, err;
};

// One program started in dir (whose files "name.in", "name.out" and
// "name.err" it uses); Wait() collects it.
class Subprocess {
 public:
  Subprocess(const std::string& dir, const std::string& name, const std::vector<std::string>& argv,
             const std::string& input = {})
      : in_(dir + "/" + name + ".in"), out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    WriteWholeFile(in_, input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = argv;
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("QUOR_PRYMX_CFG_PATH=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> ev;
    for (std::string& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Subprocess() { Wait(); }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  Outcome Wait() {
    if (pid_ > 0) {
      int ws = 0;
      waitpid(pid_, &ws, 0);
      pid_ = -1;
      outcome_.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      outcome_.out = ReadWholeFile(out_);
      outcome_.err = ReadWholeFile(err_);
    }
    return outcome_;
  }

 private:
  std::string in_, out_, err_;
  pid_t pid_ = -1;
  Outcome outcome_;
};

inline Outcome RunProgram(const std::string& dir, const std::vector<std::string>& argv, const std::string& input = {}) {
  return Subprocess(dir, "run", argv, input).Wait();
}

}  // namespace QuorTest
