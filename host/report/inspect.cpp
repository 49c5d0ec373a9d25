#include "inspect.h"

#include <cstdarg>
#include <cstdio>

#include "json_writer.h"
#include "printable.h"
#include "version_info.h"

namespace host {

namespace {

// printf-style appending to the report.
class Report {
 public:
  [[gnu::format(printf, 2, 3)]] void line(const char* format, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    text_ += buffer;
    text_ += '\n';
  }
  std::string text() && { return std::move(text_); }

 private:
  std::string text_;
};

// One axis of a slider or sprite, or a sprite's rotation: what drives it.
struct Axis {
  const ModuleVariable& binding;
  bool callback;
  double scale;

  bool used() const { return binding.token != 0 || callback || scale != 0.0; }
};

// An element's axes by name, in the order the report lists them.
std::vector<std::pair<const char*, Axis>> axes(const ElementSnapshot& element) {
  std::vector<std::pair<const char*, Axis>> axes;
  for (const KindAxis& axis : element.kind->axes())
    axes.push_back({axis.name,
                    {field_in<ModuleVariable>(*element.record, axis.variable_offset),
                     element.callbacks.*axis.callback != nullptr, field_in<double>(*element.record, axis.scale_offset)}});
  return axes;
}

// A string cell lists its first binding, and the others bound to a token.
bool listed_binding(const StringElement& cell, int index) { return index == 0 || cell.variables[index].token != 0; }

std::string event_mask_name(uint32_t mask) {
  std::string name;
  if (mask & left_single_click) name += "click";
  if (mask & left_drag) name += name.empty() ? "drag" : " and drag";
  if (mask & ~(left_single_click | left_drag)) {
    char other[24];
    std::snprintf(other, sizeof other, "%smask 0x%X", name.empty() ? "" : ", ", static_cast<unsigned>(mask));
    name += other;
  }
  return name.empty() ? "nothing" : name;
}

// A resource's data, read and parsed for the report.
struct ResourceFacts {
  const Resource& resource;
  // Decoded once when the module was loaded, however many entries list it.
  std::shared_ptr<const Bitmap> bitmap;
  std::expected<VersionInfo, std::string> version = std::unexpected("not a version resource");
};

ResourceFacts read_resource(const LoadedModule& module, const Resource& resource) {
  const PeImage& image = module.image();
  ResourceFacts facts{resource};
  if (resource.type == resource_type_bitmap) {
    facts.bitmap = module.bitmap(resource);
  } else if (resource.type == resource_type_version) {
    auto data = image.bytes_at(resource.data_rva, resource.size, "version resource");
    facts.version = data ? parse_version_info(*data) : std::unexpected(data.error());
  }
  return facts;
}

// ---------------------------------------------------------------------------
// Text

std::string binding_text(const ModuleVariable& binding) {
  char text[48];
  if (binding.token == 0)
    std::snprintf(text, sizeof text, "module state %g", binding.value);
  else
    std::snprintf(text, sizeof text, "token 0x%X", static_cast<unsigned>(binding.token));
  return text;
}

std::string axis_text(const Axis& axis) {
  if (!axis.used()) return "unused";
  char text[96];
  std::snprintf(text, sizeof text, "%s x %g%s", binding_text(axis.binding).c_str(), axis.scale,
                axis.callback ? " via callback" : "");
  return text;
}

void element_details_text(Report& report, const ElementSnapshot& element, const std::string& indent) {
  const ElementHeader& record = *element.record;
  if (element.kind->has_text()) {
    const auto& cell = record_as<StringElement>(record);
    const std::string font = printable(std::string(face_name(cell)));
    report.line("%s  %dx%d, font \"%s\" weight %u, colours fg 0x%06X bg 0x%06X, max %u characters%s",
                indent.c_str(), cell.width, cell.height, font.c_str(), cell.font_weight, cell.foreground_color,
                cell.background_color, cell.max_length, element.callbacks.text != nullptr ? ", callback" : "");
    for (int i = 0; i < 3; ++i)
      if (listed_binding(cell, i))
        report.line("%s  variable %d: %s", indent.c_str(), i, binding_text(cell.variables[i]).c_str());
  } else if (element.kind->has_turn()) {
    const auto& sprite = record_as<SpriteElement>(record);
    report.line("%s  turns about (%d, %d), reduced %g x %g", indent.c_str(), record.offset.x, record.offset.y,
                sprite.texture_scale_x, sprite.texture_scale_y);
  } else if (element.kind->has_state()) {
    const auto& icon = record_as<IconElement>(record);
    report.line("%s  %u images, state: %s", indent.c_str(), icon.image_count, binding_text(icon.variable).c_str());
  }
  for (const auto& [name, axis] : axes(element))
    report.line("%s  %s: %s", indent.c_str(), name, axis_text(axis).c_str());
  for (const FailureRecord& failure : element.failures)
    report.line("%s  on failure %u: action %u", indent.c_str(), failure.failure_key, failure.failure_action);
}

void element_text(Report& report, const ElementSnapshot& element) {
  const ElementHeader& record = *element.record;
  const std::string indent(2 * element.depth + 2, ' ');
  char bitmap[24] = "no bitmap";
  if (element.resource_id != no_resource)
    std::snprintf(bitmap, sizeof bitmap, "bitmap 0x%X", static_cast<unsigned>(element.resource_id));
  report.line("%s%.*s, %s, at (%d, %d), flags 0x%X", indent.c_str(), static_cast<int>(element.kind->name.size()),
              element.kind->name.data(), bitmap, record.position.x, record.position.y,
              static_cast<unsigned>(record.image_flags));
  element_details_text(report, element, indent);
}

void resource_text(Report& report, const ResourceFacts& facts) {
  const Resource& resource = facts.resource;
  if (resource.type == resource_type_bitmap) {
    if (const auto& bitmap = facts.bitmap)
      report.line("  bitmap 0x%X, language 0x%04X: %d x %d, %u bpp, %d pixels per metre, %u colours used",
                  resource.id, resource.language, bitmap->width(), bitmap->height(), bitmap->info.bits_per_pixel,
                  bitmap->info.x_pixels_per_metre, bitmap->info.colours_used);
    else
      report.line("  bitmap 0x%X, language 0x%04X: not decoded", resource.id, resource.language);
  } else if (resource.type == resource_type_version) {
    report.line("  version %u, language 0x%04X", resource.id, resource.language);
    const auto& version = facts.version;
    if (!version) return report.line("    unreadable (%s)", version.error().c_str());
    report.line("    file version %s, product version %s", version->file_version_text().c_str(),
                version->product_version_text().c_str());
    for (const auto& table : version->string_tables)
      for (const auto& [key, value] : table.strings)
        report.line("    %s \"%s\" (%s)", printable(key).c_str(), printable(value).c_str(),
                    printable(table.key).c_str());
  } else {
    report.line("  type %u id 0x%X, language 0x%04X, %u bytes", resource.type, resource.id, resource.language,
                resource.size);
  }
}

std::string text_report(const GaugeRuntime& panel) {
  Report report;
  const GaugeHeader& gauge = panel.gauge();
  const PeImage& image = panel.module().image();
  report.line("%s", printable(panel.module().path()).c_str());
  report.line("gauge \"%s\": header version %u, nominal width %u", printable(panel.gauge_name()).c_str(),
              gauge.header_version,
              gauge.nominal_width);
  report.line("module: exports %s, mapped at 0x%X (preferred 0x%X)", printable(image.export_dll_name()).c_str(),
              panel.module().base(), image.image_base());
  for (const Import& import : image.imports())
    report.line("  imports %s!%s", printable(import.dll).c_str(), printable(import.function).c_str());

  report.line("elements, in drawing order:");
  for (const ElementSnapshot& element : panel.snapshot()) element_text(report, element);

  report.line("mouse areas, in gauge pixels:");
  for (const MouseArea& area : panel.mouse_areas())
    report.line("  (%d, %d) %d x %d: %s, cursor %d%s", area.box.x, area.box.y, area.box.width, area.box.height,
                event_mask_name(area.event_mask).c_str(), area.cursor,
                area.callback != nullptr ? ", callback" : ", no callback");

  report.line("resources:");
  for (const Resource& resource : image.resources()) resource_text(report, read_resource(panel.module(), resource));
  return std::move(report).text();
}

// ---------------------------------------------------------------------------
// JSON: the same facts, as numbers where they are numbers.

void binding_json(JsonWriter& json, const ModuleVariable& binding) {
  json.begin_object().key("token").number(int64_t{binding.token});
  if (binding.token == 0) json.key("module_state").number(binding.value);
  json.end_object();
}

void element_details_json(JsonWriter& json, const ElementSnapshot& element) {
  const ElementHeader& record = *element.record;
  if (element.kind->has_text()) {
    const auto& cell = record_as<StringElement>(record);
    const std::string_view font = face_name(cell);
    json.key("width").number(int64_t{cell.width}).key("height").number(int64_t{cell.height});
    json.key("font").string(font).key("font_weight").number(int64_t{cell.font_weight});
    json.key("foreground").number(int64_t{cell.foreground_color});
    json.key("background").number(int64_t{cell.background_color});
    json.key("max_length").number(int64_t{cell.max_length});
    json.key("callback").boolean(element.callbacks.text != nullptr);
    json.key("variables").begin_array();
    for (int i = 0; i < 3; ++i) {
      if (!listed_binding(cell, i)) continue;
      json.begin_object().key("index").number(int64_t{i}).key("binding");
      binding_json(json, cell.variables[i]);
      json.end_object();
    }
    json.end_array();
  } else if (element.kind->has_turn()) {
    const auto& sprite = record_as<SpriteElement>(record);
    json.key("turns_about").begin_short_array().number(int64_t{record.offset.x}).number(int64_t{record.offset.y}).end_array();
    json.key("reduced").begin_short_array().number(sprite.texture_scale_x).number(sprite.texture_scale_y);
    json.end_array();
  } else if (element.kind->has_state()) {
    const auto& icon = record_as<IconElement>(record);
    json.key("images").number(int64_t{icon.image_count}).key("state");
    binding_json(json, icon.variable);
  }
  for (const auto& [name, axis] : axes(element)) {
    json.key(name);
    if (!axis.used()) {
      json.null();
      continue;
    }
    json.begin_object().key("binding");
    binding_json(json, axis.binding);
    json.key("scale").number(axis.scale).key("callback").boolean(axis.callback).end_object();
  }
  json.key("failures").begin_array();
  for (const FailureRecord& failure : element.failures)
    json.begin_object().key("key").number(int64_t{failure.failure_key}).key("action").number(
        int64_t{failure.failure_action}).end_object();
  json.end_array();
}

void element_json(JsonWriter& json, const ElementSnapshot& element) {
  const ElementHeader& record = *element.record;
  json.begin_object();
  json.key("depth").number(int64_t{element.depth}).key("kind").string(element.kind->name).key("bitmap");
  if (element.resource_id == no_resource)
    json.null();
  else
    json.number(int64_t{element.resource_id});
  json.key("position").begin_short_array().number(int64_t{record.position.x}).number(int64_t{record.position.y}).end_array();
  json.key("flags").number(int64_t{record.image_flags});
  element_details_json(json, element);
  json.end_object();
}

void mouse_area_json(JsonWriter& json, const MouseArea& area) {
  json.begin_object().key("box").begin_short_array();
  for (int32_t value : {area.box.x, area.box.y, area.box.width, area.box.height}) json.number(int64_t{value});
  json.end_array();
  json.key("events").string(event_mask_name(area.event_mask)).key("event_mask").number(int64_t{area.event_mask});
  json.key("cursor").number(int64_t{area.cursor}).key("callback").boolean(area.callback != nullptr);
  json.end_object();
}

void resource_json(JsonWriter& json, const ResourceFacts& facts) {
  const Resource& resource = facts.resource;
  json.begin_object();
  json.key("type").number(int64_t{resource.type}).key("id").number(int64_t{resource.id});
  json.key("language").number(int64_t{resource.language}).key("size").number(int64_t{resource.size});
  if (resource.type == resource_type_bitmap) {
    json.key("bitmap");
    if (const auto& bitmap = facts.bitmap) {
      json.begin_object().key("width").number(int64_t{bitmap->width()}).key("height").number(int64_t{bitmap->height()});
      json.key("bits_per_pixel").number(int64_t{bitmap->info.bits_per_pixel});
      json.key("pixels_per_metre").number(int64_t{bitmap->info.x_pixels_per_metre});
      json.key("colours_used").number(int64_t{bitmap->info.colours_used}).end_object();
    } else {
      json.null();
    }
  } else if (resource.type == resource_type_version) {
    json.key("version");
    const auto& version = facts.version;
    if (!version) {
      json.begin_object().key("unreadable").string(version.error()).end_object();
    } else {
      json.begin_object().key("file_version").string(version->file_version_text());
      json.key("product_version").string(version->product_version_text()).key("strings").begin_array();
      for (const auto& table : version->string_tables)
        for (const auto& [key, value] : table.strings)
          json.begin_object().key("table").string(table.key).key("key").string(key).key("value").string(value).end_object();
      json.end_array().end_object();
    }
  }
  json.end_object();
}

std::string json_report(const GaugeRuntime& panel) {
  JsonWriter json;
  const GaugeHeader& gauge = panel.gauge();
  const PeImage& image = panel.module().image();
  json.begin_object().key("file").string(panel.module().path());
  json.key("gauge").begin_object().key("name").string(panel.gauge_name());
  json.key("header_version").number(int64_t{gauge.header_version});
  json.key("nominal_width").number(int64_t{gauge.nominal_width}).end_object();
  json.key("module").begin_object().key("exports").string(image.export_dll_name());
  json.key("mapped_at").number(int64_t{panel.module().base()}).key("preferred_base").number(int64_t{image.image_base()});
  json.key("imports").begin_array();
  for (const Import& import : image.imports())
    json.begin_object().key("dll").string(import.dll).key("function").string(import.function).end_object();
  json.end_array().end_object();

  json.key("elements").begin_array();
  for (const ElementSnapshot& element : panel.snapshot()) element_json(json, element);
  json.end_array();
  json.key("mouse_areas").begin_array();
  for (const MouseArea& area : panel.mouse_areas()) mouse_area_json(json, area);
  json.end_array();
  json.key("resources").begin_array();
  for (const Resource& resource : image.resources()) resource_json(json, read_resource(panel.module(), resource));
  json.end_array();
  json.end_object();
  return std::move(json).text();
}

}  // namespace

std::string describe_started(const GaugeRuntime& panel, ReportFormat format) {
  return format == ReportFormat::json ? json_report(panel) : text_report(panel);
}

std::string describe(GaugeRuntime& panel, ReportFormat format) {
  panel.start();
  return describe_started(panel, format);
}

}  // namespace host
