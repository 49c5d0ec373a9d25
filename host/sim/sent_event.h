// An event a gauge sent through the host's send_event service.
#pragma once

#include <cstdint>
#include <ostream>

namespace host {

struct SentEvent {
  uint32_t id;
  int32_t value;
  friend bool operator==(const SentEvent&, const SentEvent&) = default;
  friend std::ostream& operator<<(std::ostream& out, const SentEvent& event) {
    return out << "{0x" << std::hex << event.id << std::dec << ", " << event.value << "}";
  }
};

}  // namespace host
