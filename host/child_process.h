// Module code runs in a child process, one per command. Whatever that code does to
// the child (writes over the host's memory, kills it, blocks every signal and
// sleeps), the parent lives on and says in one line what happened.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace host {

// Runs work() in a forked child and waits for it. The child writes its own output;
// its standard error passes through this process line by line, made printable
// (without qemu's note on a guest that died by a signal). Returns the exit status work() returned, or,
// when the child died by a signal or made no progress for stall_limit (the same
// module call running, or none, all that time; it is then killed), prints one line
// naming `file`, the module call that was running and the signal or the time-out,
// and returns 1.
int run_isolated(const std::string& file, std::chrono::milliseconds stall_limit, const std::function<int()>& work);

}  // namespace host
