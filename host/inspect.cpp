/*
 * Starts a gauge and writes a plain text report of its header, imports, element tree, mouse areas
 * and resources. The helpers append whole lines to one Report, so the order of the calls is the
 * layout of the text. The element part recurses from the root and reads the module's records as
 * they stand after the start, while the resource part reads the module's image. Nothing is printed
 * here; the caller gets the finished string.
 */
#include "inspect.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "printable.h"
#include "version_info.h"

namespace host {

namespace {

// The same limit as the tree check at open, so a tree accepted there is shown down to its deepest
// level.
constexpr int max_depth = 16;

// printf-style appending to the report.
class Report {
 public:
  // The attribute lets the compiler check the arguments against the format. It counts the hidden
  // object pointer as argument 1, so the format is 2 and the values start at 3.
  [[gnu::format(printf, 2, 3)]] void line(const char* format, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    // Cuts a longer line at 511 characters instead of writing past the buffer; the newline is
    // added afterwards, so a cut line still ends.
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    text_ += buffer;
    text_ += '\n';
  }
  // Callable only on a report given up with std::move, because it moves the text out.
  std::string text() && { return std::move(text_); }

 private:
  std::string text_;
};

const char* kind_name(uint32_t kind) {
  switch (kind) {
    case static_image_kind: return "static image";
    case string_kind: return "string";
    case slider_kind: return "slider";
    case icon_kind: return "icon";
    case sprite_kind: return "sprite";
    default: return "unknown";
  }
}

std::string token_name(const ModuleVariable& binding) {
  char text[48];
  // Token 0 marks a value the module keeps itself, so the value is shown; for a bound variable
  // only the token is, as in "token 0x2A".
  if (binding.token == 0)
    std::snprintf(text, sizeof text, "module state %g", binding.value);
  else
    std::snprintf(text, sizeof text, "token 0x%X", static_cast<unsigned>(binding.token));
  return text;
}

std::string axis(const ModuleVariable& binding, ValueCallback callback, double scale) {
  // All three must be missing. A zero scale with a callback or a token is still printed, since
  // something is set there.
  if (binding.token == 0 && callback == nullptr && scale == 0.0) return "unused";
  char text[96];
  // Token 0x2A with scale 1.5 and a callback gives "token 0x2A x 1.5 via callback".
  std::snprintf(text, sizeof text, "%s x %g%s", token_name(binding).c_str(), scale,
                callback != nullptr ? " via callback" : "");
  return text;
}

// Adds the lines that depend on the kind, two spaces deeper than the element's own line. Each cast
// relies on the kind in the header: at open the record had to fit the module with the full size of
// that kind.
void describe_details(Report& report, const ElementHeader& element, const std::string& indent) {
  switch (element.kind) {
    case string_kind: {
      const auto& cell = reinterpret_cast<const StringElement&>(element);
      // The length is bounded by the field, less its last byte, so a name without a terminating
      // zero is not read past its end.
      const std::string font =
          printable(std::string(cell.font_name, strnlen(cell.font_name, sizeof cell.font_name - 1)));
      report.line("%s  %dx%d, font \"%s\" weight %u, colours fg 0x%06X bg 0x%06X, max %u characters%s",
                  indent.c_str(), cell.width, cell.height, font.c_str(), cell.font_weight, cell.foreground_color,
                  cell.background_color, cell.max_length, cell.callback != nullptr ? ", callback" : "");
      // The first variable is shown even when it has no token; the other two only when they have
      // one.
      for (int i = 0; i < 3; ++i)
        if (cell.variables[i].token != 0 || i == 0)
          report.line("%s  variable %d: %s", indent.c_str(), i, token_name(cell.variables[i]).c_str());
      break;
    }
    case slider_kind: {
      const auto& slider = reinterpret_cast<const SliderElement&>(element);
      report.line("%s  x: %s", indent.c_str(), axis(slider.x_variable, slider.x_callback, slider.x_scale).c_str());
      report.line("%s  y: %s", indent.c_str(), axis(slider.y_variable, slider.y_callback, slider.y_scale).c_str());
      break;
    }
    case sprite_kind: {
      const auto& sprite = reinterpret_cast<const SpriteElement&>(element);
      report.line("%s  turns about (%d, %d), reduced %g x %g", indent.c_str(), element.offset.x, element.offset.y,
                  sprite.texture_scale_x, sprite.texture_scale_y);
      report.line("%s  x: %s", indent.c_str(), axis(sprite.x_variable, sprite.x_callback, sprite.x_scale).c_str());
      report.line("%s  y: %s", indent.c_str(), axis(sprite.y_variable, sprite.y_callback, sprite.y_scale).c_str());
      report.line("%s  rotation: %s", indent.c_str(),
                  axis(sprite.rotation_variable, sprite.rotation_callback, sprite.rotation_scale).c_str());
      break;
    }
    case icon_kind: {
      const auto& icon = reinterpret_cast<const IconElement&>(element);
      report.line("%s  %u images, state: %s", indent.c_str(), icon.image_count, token_name(icon.variable).c_str());
      break;
    }
    // Other kinds have no lines of their own, but their failure list still follows below.
    default: break;
  }
  // The list has an end record, checked at open, so the loop needs no count.
  if (element.failures != nullptr)
    for (const FailureRecord* record = element.failures; record->failure_key != 0 || record->failure_action != 0; ++record)
      report.line("%s  on failure %u: action %u", indent.c_str(), record->failure_key, record->failure_action);
}

// The records were checked when the module was opened: children lists end, and
// the tree is no deeper than the host accepts.
void describe_element(Report& report, const ElementHeader& element, int depth) {
  // The root is indented by 2 spaces, an element at depth 3 by 8.
  std::string indent(2 * depth + 2, ' ');
  char bitmap[24] = "no bitmap";
  if (element.resource_id != no_resource)
    std::snprintf(bitmap, sizeof bitmap, "bitmap 0x%X", static_cast<unsigned>(element.resource_id));
  report.line("%s%s, %s, at (%d, %d), flags 0x%X", indent.c_str(), kind_name(element.kind), bitmap,
              element.position.x, element.position.y, static_cast<unsigned>(element.image_flags));
  describe_details(report, element, indent);
  // The depth test also bounds the recursion should the module have changed its children lists
  // since the check.
  if (element.children == nullptr || depth >= max_depth) return;
  for (ElementHeader* const* child = element.children; *child != nullptr; ++child)
    describe_element(report, **child, depth + 1);
}

std::string event_mask_name(uint32_t mask) {
  std::string name;
  if (mask & left_single_click) name += "click";
  if (mask & left_drag) name += name.empty() ? "drag" : " and drag";
  // Bits other than the two known ones bring in the whole mask, known bits included. A click bit
  // with an unknown bit gives "click, mask 0x" and the full value; an unknown bit alone gives just
  // the mask.
  if (mask & ~(left_single_click | left_drag)) {
    char other[24];
    std::snprintf(other, sizeof other, "%smask 0x%X", name.empty() ? "" : ", ", static_cast<unsigned>(mask));
    name += other;
  }
  return name.empty() ? "nothing" : name;
}

void describe_resources(Report& report, const Panel& panel) {
  const PeImage& image = panel.module().image();
  for (const Resource& resource : image.resources()) {
    if (resource.type == resource_type_bitmap) {
      // Decoded once when the module was loaded, however many entries list it.
      if (auto bitmap = panel.module().bitmap(resource))
        report.line("  bitmap 0x%X, language 0x%04X: %d x %d, %u bpp, %d pixels per metre, %u colours used",
                    resource.id, resource.language, bitmap->width(), bitmap->height(), bitmap->info.bits_per_pixel,
                    bitmap->info.x_pixels_per_metre, bitmap->info.colours_used);
    } else if (resource.type == resource_type_version) {
      report.line("  version %u, language 0x%04X", resource.id, resource.language);
      auto data = image.bytes_at(resource.data_rva, resource.size, "version resource");
      // Joins both failures, data that cannot be reached and data that cannot be parsed, into one
      // error for the line below.
      auto version = data ? parse_version_info(*data) : std::unexpected(data.error());
      if (!version) {
        report.line("    unreadable (%s)", version.error().c_str());
        // An unreadable version resource costs only its own details; the resources after it are
        // still listed.
        continue;
      }
      report.line("    file version %s, product version %s", version->file_version_text().c_str(),
                  version->product_version_text().c_str());
      // The table's key is repeated on each line, so that equal names from different tables can be
      // told apart.
      for (const auto& table : version->string_tables)
        for (const auto& [key, value] : table.strings)
          report.line("    %s \"%s\" (%s)", printable(key).c_str(), printable(value).c_str(),
                      printable(table.key).c_str());
    } else {
      report.line("  type %u id 0x%X, language 0x%04X, %u bytes", resource.type, resource.id, resource.language,
                  resource.size);
    }
  }
}

}  // namespace

std::string describe(Panel& panel) {
  // Has to come first: mouse areas are known only once the module has installed its list, and
  // starting it may change the records shown below.
  panel.start();
  Report report;
  const GaugeHeader& gauge = panel.gauge();
  const PeImage& image = panel.module().image();
  report.line("%s", printable(panel.module().path()).c_str());
  report.line("gauge \"%s\": header version %u, nominal width %u", printable(gauge.name).c_str(),
              gauge.header_version, gauge.nominal_width);
  report.line("module: exports %s, mapped at 0x%X (preferred 0x%X)", printable(image.export_dll_name()).c_str(),
              panel.module().base(), image.image_base());
  for (const Import& import : image.imports())
    report.line("  imports %s!%s", printable(import.dll).c_str(), printable(import.function).c_str());

  report.line("elements, in drawing order:");
  describe_element(report, panel.root(), 0);

  report.line("mouse areas, in gauge pixels:");
  // The box is the copied one, already in gauge pixels, because the record's own is relative to
  // its parent.
  for (const MouseArea& area : panel.mouse_areas())
    report.line("  (%d, %d) %d x %d: %s, cursor %d%s", area.box.x, area.box.y, area.box.width, area.box.height,
                event_mask_name(area.rect->event_mask).c_str(), area.rect->cursor,
                area.rect->callback != nullptr ? ", callback" : ", no callback");

  report.line("resources:");
  describe_resources(report, panel);
  // The move is required, as text() accepts only an expiring report.
  return std::move(report).text();
}

}  // namespace host
