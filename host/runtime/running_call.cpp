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
  std::atomic<uint32_t> place_length;
  std::atomic<int32_t> place_exit_status;
  char place[252];
};

RunningCall private_record{};
RunningCall* record = &private_record;

}  // namespace

bool share_running_call() {
  if (record != &private_record) return true;
  void* shared = mmap(nullptr, sizeof(RunningCall), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return false;  // the parent then names no call
  record = new (shared) RunningCall{};
  return true;
}

namespace {

template <size_t size>
void store(const std::string& what, std::atomic<uint32_t>& length, char (&text)[size]) {
  const size_t stored = std::min(what.size(), size);
  // Cleared first: a reader never pairs a new length with an old text.
  length.store(0);
  std::memcpy(text, what.data(), stored);
  length.store(static_cast<uint32_t>(stored));
}

template <size_t size>
std::string load(const std::atomic<uint32_t>& length, const char (&text)[size]) {
  return printable(std::string_view(text, std::min<uint32_t>(length.load(), size)));
}

}  // namespace

void set_running_call(const std::string& what) {
  store(what, record->length, record->text);
  record->changes.fetch_add(1);
}

std::string running_call() { return load(record->length, record->text); }

void set_running_place(const std::string& where, int exit_status) {
  record->place_exit_status.store(exit_status);
  store(where, record->place_length, record->place);
}

std::string running_place() { return load(record->place_length, record->place); }

int running_place_exit_status() { return record->place_exit_status.load(); }

uint32_t running_call_changes() { return record->changes.load(); }

}  // namespace host
