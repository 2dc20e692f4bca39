#pragma once
// The async task runtime shared by the shell's asynchronous commands and the
// launcher's tasks: a pool that starts with one worker per logical processor,
// created on first use, living until the process ends. Network calls block
// their worker, so the pool adds a worker whenever a task arrives and none is
// idle. Tasks are never awaited or cancelled.
#include <functional>

namespace kestrow::shell {

class TaskRuntime {
 public:
  static TaskRuntime& shared();
  virtual ~TaskRuntime() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

}  // namespace kestrow::shell
