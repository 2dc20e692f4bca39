#pragma once
// The async task runtime shared by the shell's asynchronous commands and the
// launcher's tasks: a pool with one worker per logical processor, created on
// first use, living until the process ends. Tasks are never awaited or
// cancelled.
#include <functional>

namespace kestrow::shell {

class TaskRuntime {
 public:
  static TaskRuntime& shared();
  virtual ~TaskRuntime() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

}  // namespace kestrow::shell
