// What inspect knows of a gauge module, read once: the file, its exports and
// imports, the gauge header, the element tree with each element's kind and what
// drives it, the mouse areas and the resources. The text report and the JSON
// document are both written from it, so they always tell the same facts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bitmap.h"
#include "gauge_runtime.h"
#include "pe_image.h"
#include "version_info.h"

namespace host {

// One axis of a slider or sprite, or a sprite's rotation, when something drives it.
struct AxisUse {
  ModuleVariable binding;
  double scale;
  bool callback;
};

struct AxisFacts {
  std::string_view name;        // "x", "y", "rotation"
  std::optional<AxisUse> use;   // none when nothing drives the axis
};

struct StringCellFacts {
  int32_t width;
  int32_t height;
  std::string font;  // as the record holds it, up to its NUL
  uint32_t font_weight;
  uint32_t foreground;  // 0x00BBGGRR
  uint32_t background;
  uint32_t max_length;
  bool callback;
  // The first binding, and the others bound to a token, by index.
  std::vector<std::pair<int, ModuleVariable>> variables;
};

struct SpriteFacts {
  PixelPoint turns_about;
  float reduced_x;
  float reduced_y;
};

struct IconFacts {
  uint32_t images;
  ModuleVariable state;
};

struct ElementFacts {
  int depth;  // 0 for the root
  std::string_view kind;
  std::optional<uint32_t> bitmap;  // the resource id, none without a bitmap
  PixelPoint position;
  uint32_t flags;
  std::variant<std::monostate, StringCellFacts, SpriteFacts, IconFacts> details;
  std::vector<AxisFacts> axes;  // a slider's and sprite's, in the order reports list them
  std::vector<FailureRecord> failures;
};

// A resource with its data read: a bitmap decoded once when the module was
// loaded, a version resource parsed.
struct ResourceFacts {
  Resource resource;
  std::shared_ptr<const Bitmap> bitmap;
  std::expected<VersionInfo, std::string> version = std::unexpected("not a version resource");
};

struct ModuleFacts {
  std::string file;
  std::string gauge_name;
  uint32_t header_version;
  uint32_t nominal_width;
  std::string exports;
  uint32_t mapped_at;
  uint32_t preferred_base;
  std::vector<Import> imports;
  std::vector<ElementFacts> elements;  // in drawing order, the root first
  std::vector<MouseArea> mouse_areas;  // as the host checked and copied them
  std::vector<ResourceFacts> resources;
};

// The facts of a gauge as it stands, from the records the runtime checked and
// copied at open and the mouse list it copied at install: no module code runs.
ModuleFacts read_module_facts(const GaugeRuntime& gauge);

// What a mouse area's events mask asks for: "click", "click and drag", "nothing",
// "drag, mask 0x4".
std::string event_mask_name(uint32_t mask);

}  // namespace host
