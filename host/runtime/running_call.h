// Which module call is running right now, kept where a parent process can still
// read it after this process died in that call: the host runs module code in a
// child, and the parent names the call that was running when the child stopped.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Maps the record shared, so that a child forked after this call writes where the
// parent reads. Without it the record is private to this process. Returns whether
// the record is shared.
bool share_running_call();

// Notes the call about to run ("gauge_update at velnor.gau+0x1234"), or clears it
// with an empty text. Long texts are cut.
void set_running_call(const std::string& what);

// The call noted last, printable (module code may have written over the record),
// or "" when none was running.
std::string running_call();

// Notes where in its input the process is ("demo.scenario:12") and the exit status
// a death there stands for (2 while a script is being checked, 1 once it runs), so
// that the parent can report the death about that line; "" clears it.
void set_running_place(const std::string& where, int exit_status);
// The place noted last, printable, or "" when none is; and its exit status.
std::string running_place();
int running_place_exit_status();

// How often set_running_call() has been called: a reader that sees this number
// stand still for long knows the same call (or the same stretch of host code
// between calls) is still running.
uint32_t running_call_changes();

}  // namespace host
