/*
 * Gathers what is known of an opened gauge into one ModuleFacts value. read_module_facts copies
 * the gauge header, image and mouse facts straight in, then walks the element snapshots and the
 * image's resources and hands each one to a helper. An element gets its common header fields
 * first, and then the details and axes its kind calls for. event_mask_name stands apart: it only
 * words an events mask.
 */
#include "module_facts.h"

#include <cstring>

#include "number_text.h"

namespace host {

namespace {

// Any one of token, callback or scale is enough to count as driven: a scale of 0.5 alone gives a
// use with token 0 and no callback.
std::optional<AxisUse> axis_use(const ModuleVariable& binding, ValueCallback callback, double scale) {
  if (binding.token == 0 && callback == nullptr && scale == 0.0) return std::nullopt;
  return AxisUse{.binding = binding, .scale = scale, .callback = callback != nullptr};
}

StringCellFacts string_cell_facts(const StringElement& cell, const ElementCallbacks& callbacks) {
  StringCellFacts facts{
      .width = cell.width,
      .height = cell.height,
      .font = std::string(face_name(cell)),
      .font_weight = cell.font_weight,
      .foreground = cell.foreground_color,
      .background = cell.background_color,
      .max_length = cell.max_length,
      .callback = callbacks.text != nullptr,
      .variables = {},
  };
  // Tokens 5, 0, 7 give entries for 0 and 2, so the stored index, not the place in the vector,
  // says which variable it is.
  for (int i = 0; i < 3; ++i)
    if (i == 0 || cell.variables[i].token != 0) facts.variables.emplace_back(i, cell.variables[i]);
  return facts;
}

// What the element's kind adds to the header's facts: its record's own fields, and
// its axes as the kinds table names them.
void add_kind_facts(ElementFacts& facts, const ElementSnapshot& element) {
  const ElementHeader& record = *element.record;
  const ElementCallbacks& callbacks = element.callbacks;
  // details holds one alternative at a time, so for a kind that met two of these tests the later
  // assignment would replace the earlier one.
  if (element.kind->has_text()) facts.details = string_cell_facts(record_as<StringElement>(record), callbacks);
  if (element.kind->has_turn()) {
    const auto& sprite = record_as<SpriteElement>(record);
    facts.details = SpriteFacts{record.offset, sprite.texture_scale_x, sprite.texture_scale_y};
  }
  if (element.kind->has_state()) {
    const auto& icon = record_as<IconElement>(record);
    facts.details = IconFacts{icon.image_count, icon.variable};
  }
  // The kinds table gives offsets into the record and a pointer to a callback member, so one loop
  // reads the axes of whatever kind this is.
  for (const KindAxis& axis : element.kind->axes())
    facts.axes.push_back({axis.name, axis_use(field_in<ModuleVariable>(record, axis.variable_offset),
                                              callbacks.*axis.callback, field_in<double>(record, axis.scale_offset))});
}

ElementFacts element_facts(const ElementSnapshot& element) {
  const ElementHeader& record = *element.record;
  ElementFacts facts{
      .depth = element.depth,
      .kind = element.kind->name,
      .bitmap = element.resource_id == no_resource ? std::nullopt : std::optional(element.resource_id),
      .position = record.position,
      .flags = record.image_flags,
      .details = {},
      .axes = {},
      .failures = element.failures,
  };
  add_kind_facts(facts, element);
  return facts;
}

ResourceFacts resource_facts(const LoadedModule& module, const Resource& resource) {
  // version is left at its default error here; only a version resource replaces it.
  ResourceFacts facts{.resource = resource, .bitmap = nullptr};
  if (resource.type == resource_type_bitmap) {
    facts.bitmap = module.bitmap(resource);
  } else if (resource.type == resource_type_version) {
    // Bytes that can't be read leave their error in version, so one bad resource doesn't stop the
    // rest of the report.
    auto data = module.image().bytes_at(resource.data_rva, resource.size, "version resource");
    facts.version = data ? parse_version_info(*data) : std::unexpected(data.error());
  }
  return facts;
}

}  // namespace

ModuleFacts read_module_facts(const GaugeRuntime& gauge) {
  const LoadedModule& module = gauge.module();
  const PeImage& image = module.image();
  ModuleFacts facts{
      .file = module.path(),
      .gauge_name = gauge.gauge_name(),
      .header_version = gauge.gauge().header_version,
      .nominal_width = gauge.gauge().nominal_width,
      .exports = image.export_dll_name(),
      .mapped_at = module.base(),
      .preferred_base = image.image_base(),
      .imports = image.imports(),
      .elements = {},
      .mouse_areas = gauge.mouse_areas(),
      .resources = {},
  };
  for (const ElementSnapshot& element : gauge.snapshot()) facts.elements.push_back(element_facts(element));
  for (const Resource& resource : image.resources()) facts.resources.push_back(resource_facts(module, resource));
  return facts;
}

std::string event_mask_name(uint32_t mask) {
  std::string name;
  if (mask & left_single_click) name += "click";
  if (mask & left_drag) name += name.empty() ? "drag" : " and drag";
  if ((mask & ~(left_single_click | left_drag)) != 0)
    name += (name.empty() ? "mask " : ", mask ") + hex(mask);
  // Only a mask of 0 gets here with an empty name, since each bit adds some text above.
  return name.empty() ? "nothing" : name;
}

}  // namespace host
