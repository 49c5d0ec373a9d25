// What gauge-host-confine and the host that starts it agree on, compiled into both:
// the one line the launcher writes on its report descriptor and the exit status it
// ends with when it did not run the program.
#pragma once

#include <string_view>

namespace launcher_protocol {

// The report: exactly one of these lines, then end of file as the program starts.
constexpr std::string_view confined = "confined";
constexpr std::string_view unconfined = "unconfined";  // --unconfined or --subreaper
constexpr std::string_view not_confined = "not confined: ";  // then why, on the same line

// The launcher's exit status when it did not start the program, as a shell reports a
// program it found and could not run.
constexpr int not_run = 126;

// Where the launcher writes each refused call when the host runs with the
// environment variable of this name set to a file (opened by the host for appending).
constexpr const char* refused_calls_variable = "GAUGE_HOST_REFUSED_CALLS";

}  // namespace launcher_protocol
