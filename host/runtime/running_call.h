// Which module call is running right now, noted where a parent process can read it
// after this process died in that call: the host runs module code in a child, and
// the parent names the call that was running when the child stopped.
//
// Module code can write over the note like any of its process's memory, so the
// note holds numbers only, and the parent turns them into words from what it knows
// itself: the routine from a fixed list, the module from the inputs it handed
// over, the script line from the script it read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The routines a note can name; the first stands for any other.
constexpr std::array<std::string_view, 12> noted_routines = {
    "module code",    "the entry routine", "gauge_query",         "gauge_install",
    "gauge_initialize", "gauge_update",    "gauge_generate",      "gauge_draw",
    "gauge_kill",     "the string callback", "the rotation callback", "the mouse callback",
};

constexpr uint32_t unknown_module = 0xFFFFFFFF;

// One call: the routine (an index into noted_routines), the module's identity (the
// number of the input its parent handed over, or unknown_module) and the called
// address as an offset in the module's image.
struct CallNote {
  uint32_t routine = 0;
  uint32_t module = unknown_module;
  uint32_t offset = 0;
  bool operator==(const CallNote&) const = default;
};

// The record as it lies in memory shared with the parent.
struct RunningCallRecord;
constexpr size_t running_call_record_size = 32;

// Keeps the record in this memory (running_call_record_size bytes, shared with the
// parent) from now on; until then it is private to this process.
void keep_running_call_in(void* memory);

// Notes the call about to run, or none (nothing running).
void note_call(std::optional<CallNote> call);
std::optional<CallNote> noted_call();
// Notes the line of a script being run (1 on), or 0 for none.
void note_script_line(uint32_t line);

// What a reader of the shared record sees: the call (checked against the routine
// list only), the script line, and how often a call was noted, so that a reader
// who sees the count stand still for long knows the same call (or the same
// stretch of host code between calls) is still running.
struct RunningCallView {
  std::optional<CallNote> call;
  uint32_t script_line = 0;
  uint32_t changes = 0;
};
RunningCallView read_running_call(const void* memory);
// "the mouse callback at velnor.gau+0x1A2B" for a module named velnor.gau, or
// "the mouse callback" when the module has no name to give.
std::string call_text(const CallNote& call, const std::string& module_name);

// The index of a routine's name in noted_routines (0 when it is not there).
uint32_t routine_number(std::string_view routine);

}  // namespace host
