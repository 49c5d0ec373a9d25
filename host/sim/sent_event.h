// An event a gauge sent through the host's send_event service.
#pragma once

#include <cstdint>
#include <ostream>

#include "number_text.h"

namespace host {

struct SentEvent {
  uint32_t id;
  int32_t value;
  friend bool operator==(const SentEvent&, const SentEvent&) = default;
  friend std::ostream& operator<<(std::ostream& out, const SentEvent& event) {
    return out << "{" << hex(event.id) << ", " << event.value << "}";
  }
};

}  // namespace host
