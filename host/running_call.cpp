/*
 * Keeps the name of the call in progress in one fixed-size record, which share_running_call moves
 * to memory that a process forked afterwards shares, so that one side can set the name and the
 * other read it.
 */
#include "running_call.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "printable.h"

namespace host {
namespace {

struct RunningCall {
  std::atomic<uint32_t> length;
  std::atomic<uint32_t> changes;
  char text[252];
};

RunningCall private_record{};
RunningCall* record = &private_record;

}  // namespace

bool share_running_call() {
  // A second call keeps the first mapping, which other processes may already share.
  if (record != &private_record) return true;
  void* shared = mmap(nullptr, sizeof(RunningCall), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return false;  // the parent then names no call
  record = new (shared) RunningCall{};
  return true;
}

void set_running_call(const std::string& what) {
  // A 300-byte name is cut to 252, with no NUL: length alone marks the end.
  const size_t length = std::min(what.size(), sizeof record->text);
  // Cleared first: a reader never pairs a new length with an old text.
  record->length.store(0);
  std::memcpy(record->text, what.data(), length);
  record->length.store(static_cast<uint32_t>(length));
  record->changes.fetch_add(1);
}

std::string running_call() {
  const uint32_t length = std::min<uint32_t>(record->length.load(), sizeof record->text);
  return printable(std::string_view(record->text, length));
}

uint32_t running_call_changes() { return record->changes.load(); }

}  // namespace host
