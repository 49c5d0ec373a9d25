/*
 * Describes a gauge module as indented text for people or as one JSON object for programs. Both
 * forms are built from the same ModuleFacts, which read_module_facts takes from a GaugeRuntime, so
 * neither walks the gauge itself. The text side appends lines to a Report and the JSON side
 * streams into a JsonWriter; each goes through module, elements, mouse areas and resources in that
 * order. What differs by element kind is a variant, written by one visitor per form. The caller
 * chooses whether the gauge is started before its facts are read, and the mouse area writers can
 * also be used on their own.
 */
#include "inspect.h"

#include <cstdarg>
#include <cstdio>

#include "number_text.h"
#include "printable.h"

namespace host {

namespace {

// printf-style appending to the report.
class Report {
 public:
  // The format is argument 2 and the values start at 3 because the hidden this pointer counts as
  // argument 1.
  [[gnu::format(printf, 2, 3)]] void line(const char* format, ...) {
    // A line holds at most 511 characters: vsnprintf cuts a longer one there and still terminates
    // it, and the newline is added afterwards, so a cut line never runs into the next.
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    text_ += buffer;
    text_ += '\n';
  }
  // Callable only on an expiring report, as in std::move(report).text(), because it moves the text
  // out and leaves the report without it.
  std::string text() && { return std::move(text_); }

 private:
  std::string text_;
};

// ---------------------------------------------------------------------------
// Text: scales and module state to six significant digits, as people read them.

std::string readable(double value) {
  // With %g the longest results, such as -1.23457e-308, take 13 characters, well within the
  // buffer. A float 0.1 widened to double prints as 0.1, and 1234567 prints as 1.23457e+06.
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Token 0 marks a binding to the module's own state, and only then is the value shown. Any other
// token is shown by itself in hex.
std::string binding_text(const ModuleVariable& binding) {
  return binding.token == 0 ? "module state " + readable(binding.value) : "token " + hex(binding.token);
}

// An axis with no use reads "unused". Otherwise the binding comes first and then its scale: token
// 0 with value 2.5, scale 0.5 and a callback gives "module state 2.5 x 0.5 via callback".
std::string axis_text(const std::optional<AxisUse>& use) {
  if (!use) return "unused";
  return binding_text(use->binding) + " x " + readable(use->scale) + (use->callback ? " via callback" : "");
}

// Visitor for the details of one element. It holds references only, so it must not outlive the
// report and indent it is given; element_text builds it for a single std::visit. An alternative
// added to the variant needs an overload here and in KindDetailsJson, or the visit does not
// compile.
struct KindDetailsText {
  Report& report;
  const std::string& indent;

  // Kinds without details of their own add no line.
  void operator()(std::monostate) const {}
  void operator()(const StringCellFacts& cell) const {
    // The strings behind these c_str() calls are temporaries that live until the end of the
    // statement, by which time line() has copied their characters.
    report.line("%s  %dx%d, font \"%s\" weight %u, colours fg %s bg %s, max %u characters%s", indent.c_str(),
                cell.width, cell.height, printable(cell.font).c_str(), cell.font_weight, hex(cell.foreground, 6).c_str(),
                hex(cell.background, 6).c_str(), cell.max_length, cell.callback ? ", callback" : "");
    for (const auto& [index, binding] : cell.variables)
      report.line("%s  variable %d: %s", indent.c_str(), index, binding_text(binding).c_str());
  }
  void operator()(const SpriteFacts& sprite) const {
    report.line("%s  turns about (%d, %d), reduced %s x %s", indent.c_str(), sprite.turns_about.x,
                sprite.turns_about.y, readable(sprite.reduced_x).c_str(), readable(sprite.reduced_y).c_str());
  }
  void operator()(const IconFacts& icon) const {
    report.line("%s  %u images, state: %s", indent.c_str(), icon.images, binding_text(icon.state).c_str());
  }
};

void element_text(Report& report, const ElementFacts& element) {
  // Two spaces per level below a base of two: depth 0 starts at column 2 and depth 3 at column 8.
  // The element's detail lines add two more, so they line up with the heading of a child one level
  // deeper.
  const std::string indent(2 * element.depth + 2, ' ');
  const std::string bitmap = element.bitmap ? "bitmap " + hex(*element.bitmap) : "no bitmap";
  // The kind is printed by length and pointer, so it need not end in a zero byte. The precision of
  // %.*s is read as an int, hence the cast; axis names below are printed the same way.
  report.line("%s%.*s, %s, at (%d, %d), flags %s", indent.c_str(), static_cast<int>(element.kind.size()),
              element.kind.data(), bitmap.c_str(), element.position.x, element.position.y,
              hex(element.flags).c_str());
  std::visit(KindDetailsText{report, indent}, element.details);
  for (const AxisFacts& axis : element.axes)
    report.line("%s  %.*s: %s", indent.c_str(), static_cast<int>(axis.name.size()), axis.name.data(),
                axis_text(axis.use).c_str());
  for (const FailureRecord& failure : element.failures)
    report.line("%s  on failure %u: action %u", indent.c_str(), failure.failure_key, failure.failure_action);
}

// Bitmaps and version resources show what was decoded from them, and every other type shows just
// its number, id, language and size. A bitmap or version that could not be decoded still gets its
// line, so no resource drops out of the list.
void resource_text(Report& report, const ResourceFacts& facts) {
  const Resource& resource = facts.resource;
  const std::string id = hex(resource.id);
  const std::string language = hex(resource.language, 4);
  if (resource.type == resource_type_bitmap) {
    if (const auto& bitmap = facts.bitmap)
      report.line("  bitmap %s, language %s: %d x %d, %u bpp, %d pixels per metre, %u colours used", id.c_str(),
                  language.c_str(), bitmap->width(), bitmap->height(), bitmap->info.bits_per_pixel,
                  bitmap->info.x_pixels_per_metre, bitmap->info.colours_used);
    else
      report.line("  bitmap %s, language %s: not decoded", id.c_str(), language.c_str());
  } else if (resource.type == resource_type_version) {
    report.line("  version %u, language %s", resource.id, language.c_str());
    const auto& version = facts.version;
    // Must leave before the lines below, which use the value that an unreadable version does not
    // have.
    if (!version) return report.line("    unreadable (%s)", version.error().c_str());
    report.line("    file version %s, product version %s", version->file_version_text().c_str(),
                version->product_version_text().c_str());
    // The tables are flattened into one list, with each string followed by the key of its table in
    // brackets.
    for (const auto& table : version->string_tables)
      for (const auto& [key, value] : table.strings)
        report.line("    %s \"%s\" (%s)", printable(key).c_str(), printable(value).c_str(),
                    printable(table.key).c_str());
  } else {
    report.line("  type %u id %s, language %s, %u bytes", resource.type, id.c_str(), language.c_str(), resource.size);
  }
}

// ---------------------------------------------------------------------------
// JSON: the same facts, as numbers where they are numbers.

void binding_json(JsonWriter& json, const ModuleVariable& binding) {
  // The token is written even when it is 0, while module_state appears only then, so a reader can
  // tell the two cases apart by either member. Here and below, int64_t in braces compiles only if
  // the source type fits without loss, so an unsigned 32-bit 0xFFFFFFFF is written as 4294967295
  // and not as -1.
  json.begin_object().key("token").number(int64_t{binding.token});
  if (binding.token == 0) json.key("module_state").number(binding.value);
  json.end_object();
}

// Writes a value and no key, so inside an object the caller must have written the key first. The
// point (3, -4) becomes an array of 3 and -4.
void point_json(JsonWriter& json, PixelPoint point) {
  json.begin_short_array().number(int64_t{point.x}).number(int64_t{point.y}).end_array();
}

// The JSON twin of KindDetailsText. It adds members to the object element_json has open and
// neither opens nor closes that object itself.
struct KindDetailsJson {
  JsonWriter& json;

  void operator()(std::monostate) const {}
  void operator()(const StringCellFacts& cell) const {
    json.key("width").number(int64_t{cell.width}).key("height").number(int64_t{cell.height});
    json.key("font").string(cell.font).key("font_weight").number(int64_t{cell.font_weight});
    // Colours go out as plain integers, where the text report shows six hex digits.
    json.key("foreground").number(int64_t{cell.foreground});
    json.key("background").number(int64_t{cell.background});
    json.key("max_length").number(int64_t{cell.max_length});
    json.key("callback").boolean(cell.callback);
    json.key("variables").begin_array();
    // Each variable carries its index as a member, so a reader need not rely on its place in the
    // array.
    for (const auto& [index, binding] : cell.variables) {
      json.begin_object().key("index").number(int64_t{index}).key("binding");
      binding_json(json, binding);
      json.end_object();
    }
    json.end_array();
  }
  void operator()(const SpriteFacts& sprite) const {
    json.key("turns_about");
    point_json(json, sprite.turns_about);
    json.key("reduced").begin_short_array().number(sprite.reduced_x).number(sprite.reduced_y).end_array();
  }
  void operator()(const IconFacts& icon) const {
    json.key("images").number(int64_t{icon.images}).key("state");
    binding_json(json, icon.state);
  }
};

void element_json(JsonWriter& json, const ElementFacts& element) {
  json.begin_object();
  json.key("depth").number(int64_t{element.depth}).key("kind").string(element.kind).key("bitmap");
  // The key is already written, so a value must follow in both cases: null stands for an element
  // without a bitmap.
  if (element.bitmap)
    json.number(int64_t{*element.bitmap});
  else
    json.null();
  json.key("position");
  point_json(json, element.position);
  json.key("flags").number(int64_t{element.flags});
  // The details land beside the common members, and the axes below add their names as keys to the
  // same object. A new detail or axis therefore needs a name that none of the others uses.
  std::visit(KindDetailsJson{json}, element.details);
  for (const AxisFacts& axis : element.axes) {
    json.key(axis.name);
    // An unused axis is written as null and not left out, so a reader can tell it from an axis the
    // element does not have.
    if (!axis.use) {
      json.null();
      continue;
    }
    json.begin_object().key("binding");
    binding_json(json, axis.use->binding);
    json.key("scale").number(axis.use->scale).key("callback").boolean(axis.use->callback).end_object();
  }
  // Written even when there are no failure records, as an empty array.
  json.key("failures").begin_array();
  for (const FailureRecord& failure : element.failures)
    json.begin_object().key("key").number(int64_t{failure.failure_key}).key("action").number(
        int64_t{failure.failure_action}).end_object();
  json.end_array();
  json.end_object();
}

// Writes one object in either case. An unreadable version has the single member "unreadable" with
// the reason, so its presence tells a reader which shape to expect.
void version_json(JsonWriter& json, const std::expected<VersionInfo, std::string>& version) {
  if (!version) {
    json.begin_object().key("unreadable").string(version.error()).end_object();
    return;
  }
  json.begin_object().key("file_version").string(version->file_version_text());
  json.key("product_version").string(version->product_version_text()).key("strings").begin_array();
  for (const auto& table : version->string_tables)
    for (const auto& [key, value] : table.strings)
      json.begin_object().key("table").string(table.key).key("key").string(key).key("value").string(value).end_object();
  json.end_array().end_object();
}

// Type, id, language and size are written for every resource. The "bitmap" or "version" member is
// added only for those two types, and a bitmap that was not decoded has null there.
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
    version_json(json, facts.version);
  }
  json.end_object();
}

std::string describe(const ModuleFacts& facts, ReportFormat format) {
  if (format == ReportFormat::text) return facts_text(facts);
  JsonWriter json;
  write_facts_json(json, facts);
  return std::move(json).text();
}

}  // namespace

std::string facts_text(const ModuleFacts& facts) {
  Report report;
  // The name is passed as an argument and not as the format, so a percent sign in it is printed as
  // it stands.
  report.line("%s", printable(facts.file).c_str());
  report.line("gauge \"%s\": header version %u, nominal width %u", printable(facts.gauge_name).c_str(),
              facts.header_version, facts.nominal_width);
  report.line("module: exports %s, mapped at %s (preferred %s)", printable(facts.exports).c_str(),
              hex(facts.mapped_at).c_str(), hex(facts.preferred_base).c_str());
  for (const Import& import : facts.imports)
    report.line("  imports %s!%s", printable(import.dll).c_str(), printable(import.function).c_str());

  report.line("elements, in drawing order:");
  for (const ElementFacts& element : facts.elements) element_text(report, element);

  // Numbered as validate and the host's messages number them.
  report.line("mouse areas, in gauge pixels, counted from 0:");
  for (size_t index = 0; index < facts.mouse_areas.size(); ++index) {
    const MouseArea& area = facts.mouse_areas[index];
    report.line("  area %zu: (%d, %d) %d x %d: %s, cursor %d%s", index, area.box.x, area.box.y, area.box.width,
                area.box.height, event_mask_name(area.event_mask).c_str(), area.cursor,
                area.callback != nullptr ? ", callback" : ", no callback");
  }

  report.line("resources:");
  for (const ResourceFacts& resource : facts.resources) resource_text(report, resource);
  return std::move(report).text();
}

// A whole object for one area. A caller that wants further members beside these opens its own
// object and calls write_mouse_area_members instead.
void write_mouse_area_json(JsonWriter& json, const MouseArea& area) {
  json.begin_object();
  write_mouse_area_members(json, area);
  json.end_object();
}

// Keeps whether there is a callback and drops its address. The named initialisers must stay in the
// order the struct declares its members.
MouseAreaFacts facts_of(const MouseArea& area) {
  return {.box = area.box, .cursor = area.cursor, .event_mask = area.event_mask, .callback = area.callback != nullptr};
}

// Passes on to the overload below, picked because facts_of returns MouseAreaFacts. Both kinds of
// caller thus get the same members.
void write_mouse_area_members(JsonWriter& json, const MouseArea& area) { write_mouse_area_members(json, facts_of(area)); }

void write_mouse_area_members(JsonWriter& json, const MouseAreaFacts& area) {
  json.key("x").number(int64_t{area.box.x}).key("y").number(int64_t{area.box.y});
  json.key("width").number(int64_t{area.box.width}).key("height").number(int64_t{area.box.height});
  json.key("cursor").number(int64_t{area.cursor});
  // click and drag each test one bit of the mask for convenience. The whole mask follows as a name
  // and a number, so other events are not lost.
  json.key("click").boolean((area.event_mask & left_single_click) != 0);
  json.key("drag").boolean((area.event_mask & left_drag) != 0);
  json.key("events").string(event_mask_name(area.event_mask)).key("event_mask").number(int64_t{area.event_mask});
  json.key("callback").boolean(area.callback);
}

// Writes one complete object to a writer the caller owns, so the facts can also stand as a value
// inside a larger document. Strings are passed to the writer as they are, without the printable()
// step of the text report.
void write_facts_json(JsonWriter& json, const ModuleFacts& facts) {
  json.begin_object().key("file").string(facts.file);
  json.key("gauge").begin_object().key("name").string(facts.gauge_name);
  json.key("header_version").number(int64_t{facts.header_version});
  json.key("nominal_width").number(int64_t{facts.nominal_width}).end_object();
  json.key("module").begin_object().key("exports").string(facts.exports);
  json.key("mapped_at").number(int64_t{facts.mapped_at}).key("preferred_base").number(int64_t{facts.preferred_base});
  json.key("imports").begin_array();
  for (const Import& import : facts.imports)
    json.begin_object().key("dll").string(import.dll).key("function").string(import.function).end_object();
  // Closes the imports and then the module object; the outermost object stays open until the end
  // of the function.
  json.end_array().end_object();

  json.key("elements").begin_array();
  for (const ElementFacts& element : facts.elements) element_json(json, element);
  json.end_array();
  json.key("mouse_areas").begin_array();
  for (const MouseArea& area : facts.mouse_areas) write_mouse_area_json(json, area);
  json.end_array();
  json.key("resources").begin_array();
  for (const ResourceFacts& resource : facts.resources) resource_json(json, resource);
  json.end_array();
  json.end_object();
}

// Reads the facts from the gauge as it stands and does not start it.
std::string describe_without_starting(const GaugeRuntime& gauge, ReportFormat format) {
  return describe(read_module_facts(gauge), format);
}

std::string start_and_describe(GaugeRuntime& gauge, ReportFormat format) {
  // Must come before the facts are read, so that the report shows the gauge as start() leaves it.
  gauge.start();
  return describe_without_starting(gauge, format);
}

}  // namespace host
