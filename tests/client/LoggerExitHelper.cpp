// A process that logs and then exits without destroying its logger, as an
// application does that leaks a session or leaves on an error path. Another
// thread is still logging when it exits.
//   logger_exit_helper PATH LINES
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/Logger.h"

namespace {
Quor::Base::Logger* gLeaked = nullptr;  // reachable, so leak checkers stay quiet
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Quor::Base::LoggerSettings settings;
  settings.path = argv[1];
  gLeaked = new Quor::Base::Logger(settings);
  std::thread([] {
    for (unsigned i = 0;; ++i) gLeaked->Write(1, "noise " + std::to_string(i));
  }).detach();
  const int lines = std::atoi(argv[2]);
  for (int i = 0; i < lines; ++i) gLeaked->Write(1, "main " + std::to_string(i));
  std::exit(0);
}
