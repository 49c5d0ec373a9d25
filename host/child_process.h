// Module code runs in a child process, one per command. Whatever that code does to
// the child (writes over the host's memory, kills it, blocks every signal and
// sleeps), the parent lives on and says in one line what happened.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace host {

// Runs work() in a forked child and waits for it. The child writes the command's
// output to this process's stdout; its stderr, and whatever else lands on its fd 1
// (the emulator's own messages), passes through this process line by line, made
// printable, with the emulator's lines held back. Returns work()'s exit status
// when it is one the commands give (0, 1 or 2). Any other ending is one line
// naming `file`, what ended the child (a signal, another exit status, with what
// the emulator said about it, or a stall: stall_limit of the child's processor
// time, or of sleep inside a module call, without progress; it is then killed)
// and the module call that was running; the result is then 1.
int run_isolated(const std::string& file, std::chrono::milliseconds stall_limit, const std::function<int()>& work);

}  // namespace host
