/*
 * Keeps one small record of the module call under way and of the script line, as plain numbers
 * that another process can read from shared memory. The writers go through a single record
 * pointer, which keep_running_call_in moves from private to shared memory. Notes made before that
 * move stay behind in the private record, so it has to come ahead of the first call a parent
 * should see. On the reading side the numbers are checked against the routine list before they
 * become a view or text.
 */
#include "running_call.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "number_text.h"

namespace host {

// Each field is a whole word, written and read atomically: a reader in another
// process may pair fields of two notes, never see half a number.
struct RunningCallRecord {
  std::atomic<uint32_t> changes;
  std::atomic<uint32_t> running;  // 1 while a call is noted
  std::atomic<uint32_t> routine;
  std::atomic<uint32_t> module;
  std::atomic<uint32_t> offset;
  std::atomic<uint32_t> script_line;
};
static_assert(sizeof(RunningCallRecord) <= running_call_record_size);
// An atomic built on a lock would keep that lock inside one process, where it could not order
// accesses from another.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

namespace {

RunningCallRecord private_record{};
RunningCallRecord* record = &private_record;

}  // namespace

void keep_running_call_in(void* memory) {
  record = new (memory) RunningCallRecord{};
}

void note_call(std::optional<CallNote> call) {
  // Cleared before the fields change and set again after them, so a process that dies in between
  // does not leave a half-written call marked as running.
  record->running.store(0);
  if (call) {
    record->routine.store(call->routine);
    record->module.store(call->module);
    record->offset.store(call->offset);
    record->running.store(1);
  }
  // Counts clearing notes too, so a call followed by none moves it by two.
  record->changes.fetch_add(1);
}

std::optional<CallNote> noted_call() {
  if (record->running.load() == 0) return std::nullopt;
  return CallNote{record->routine.load(), record->module.load(), record->offset.load()};
}

void note_script_line(uint32_t line) { record->script_line.store(line); }

RunningCallView read_running_call(const void* memory) {
  const auto* shared = static_cast<const RunningCallRecord*>(memory);
  RunningCallView view{.call = std::nullopt, .script_line = shared->script_line.load(), .changes = shared->changes.load()};
  if (shared->running.load() != 0) {
    CallNote call{shared->routine.load(), shared->module.load(), shared->offset.load()};
    // Memory the module can overwrite may hold any number here; with 12 routines listed, 12 or
    // more yields no call.
    if (call.routine < noted_routines.size()) view.call = call;
  }
  return view;
}

std::string call_text(const CallNote& call, const std::string& module_name) {
  std::string text(noted_routines[call.routine < noted_routines.size() ? call.routine : 0]);
  if (!module_name.empty()) text += " at " + module_name + "+" + hex(call.offset, 1);
  return text;
}

uint32_t routine_number(std::string_view routine) {
  const auto found = std::ranges::find(noted_routines, routine);
  return found == noted_routines.end() ? 0 : static_cast<uint32_t>(found - noted_routines.begin());
}

}  // namespace host
