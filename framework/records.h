// The records a gauge module shares with the panel host, byte for byte.
//
// Both the modules (i686 Windows) and the stand-in host (i386 Linux) compile this
// header, and the two ABIs disagree on how to align a double inside a struct
// (8 on Windows, 4 on Linux). Packing to 4 gives the one layout the host reads;
// every size and offset is pinned below so that either build refuses to drift.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 4, "gauge records hold 32-bit addresses");

#pragma pack(push, 4)

struct GaugeHeader;
struct ElementHeader;
struct ModuleVariable;
struct MouseRect;

// A gauge point: pixels of the gauge's background bitmap, x right, y down.
struct PixelPoint {
  int32_t x;
  int32_t y;
};

// Callbacks a module hands to the host. All are callee-pops (stdcall).
using StringCallback = double(__attribute__((stdcall)) *)(double value);
using ValueCallback = double(__attribute__((stdcall)) *)(ModuleVariable* variable);
using MouseCallback = int32_t(__attribute__((stdcall)) *)(PixelPoint* position, uint32_t event_flags);
using ModuleRoutine = void(__attribute__((stdcall)) *)();
using GaugeRoutine = void(__attribute__((stdcall)) *)();
using GaugeRoutineWithValue = void(__attribute__((stdcall)) *)(uint32_t value);

// A NULL-terminated array of element addresses.
using ElementList = ElementHeader*[];

// ---------------------------------------------------------------------------
// Host services: the table the host writes into ImportTable::services.

struct HostServices {
  uint32_t reserved_00[24];
  void(__attribute__((stdcall)) * query_elements)(ElementHeader* root);
  void(__attribute__((stdcall)) * install_elements)(ElementHeader* root, uint32_t value);
  void(__attribute__((stdcall)) * initialize_elements)(ElementHeader* root);
  void(__attribute__((stdcall)) * update_elements)(ElementHeader* root);
  void(__attribute__((stdcall)) * generate_elements)(ElementHeader* root, uint32_t value);
  void(__attribute__((stdcall)) * draw_elements)(ElementHeader* root);
  uint32_t reserved_78;
  void(__attribute__((stdcall)) * kill_elements)(ElementHeader* root);
  void(__attribute__((stdcall)) * install_mouse_areas)(MouseRect* list, GaugeHeader* gauge, int32_t* background_size);
  void(__attribute__((stdcall)) * register_mouse_areas)(MouseRect* list, GaugeHeader* gauge);
  void(__attribute__((stdcall)) * unregister_mouse_areas)(MouseRect* list, GaugeHeader* gauge);
  uint32_t reserved_8c;
  void(__attribute__((stdcall)) * send_event)(uint32_t event_id, int32_t value);
  uint32_t reserved_94[3];
  void(__attribute__((stdcall)) * read_variable)(ModuleVariable* variable);
};

// ---------------------------------------------------------------------------
// Module linkage and gauge header.

struct ModuleLinkage {
  uint32_t module_id;
  ModuleRoutine load_routine;
  ModuleRoutine unload_routine;
  uint32_t reserved[3];
  GaugeHeader* gauges[2];  // the module's one gauge, then NULL
};

struct ImportTable {
  uint32_t import_id;
  HostServices* services;  // written by the host before it calls anything
  uint32_t end[2];
};

struct GaugeHeader {
  uint32_t header_version;
  const char* name;
  ElementHeader** elements;
  GaugeRoutine gauge_query;
  GaugeRoutineWithValue gauge_install;
  GaugeRoutine gauge_initialize;
  GaugeRoutine gauge_update;
  GaugeRoutineWithValue gauge_generate;
  GaugeRoutine gauge_draw;
  GaugeRoutine gauge_kill;
  uint32_t reserved_28;
  uint32_t nominal_width;
  uint32_t reserved_30[10];
};

inline constexpr uint32_t module_id_value = 0x13;
inline constexpr uint32_t import_id_value = 0x0F;
inline constexpr uint32_t header_version_value = 610;

// ---------------------------------------------------------------------------
// Position units of the aircraft's latitude and longitude variables as the host
// reports them. The modules compute with them and the host's simulation moves the
// aircraft in them, so both take them from here.

// Host latitude units from the equator to a pole.
inline constexpr double latitude_units_per_90_degrees = 10001750.0;
// Host longitude units in a second of arc: 180 degrees are about 2^31.
inline constexpr double longitude_units_per_arc_second = 3314.01797712418;
// The longitude variable counts this many times finer than host longitude units.
inline constexpr double longitude_variable_scale = 65536.0;

// A degree of each variable.
inline constexpr double latitude_variable_per_degree = latitude_units_per_90_degrees / 90.0;
inline constexpr double longitude_variable_per_degree = 3600.0 * longitude_units_per_arc_second * longitude_variable_scale;

// ---------------------------------------------------------------------------
// Elements.

enum ElementKind : uint32_t {
  static_image_kind = 0,
  string_kind = 2,
  slider_kind = 3,
  icon_kind = 4,
  sprite_kind = 6,
};

inline constexpr uint32_t no_resource = 0xFFFFFFFF;

// Drawing flag bits as the modules set them, named for the elements that carry
// them. The host gives them their meaning; the stand-in host draws palette index 0
// as transparent under image_black_surround and records the others as they stand.
inline constexpr uint32_t image_black_surround = 0x0001;   // pure black around the shape
inline constexpr uint32_t image_over_background = 0x0002;  // every element but a background
inline constexpr uint32_t image_redrawn = 0x0004;          // sprite, strings, icon
inline constexpr uint32_t image_mixture_lever = 0x4000;    // both elements of the mixture lever, and no other

// The bytes of a string cell's face name field.
inline constexpr size_t font_name_size = 32;

struct ModuleVariable {
  uint32_t token;  // 0: bound to no host variable, the module keeps state in value
  uint32_t reserved_04[2];
  double value;
  uint32_t reserved_14[2];
};

struct FailureRecord {
  uint32_t failure_key;
  uint32_t failure_action;
  uint32_t reserved;
};

struct ElementHeader {
  uint32_t kind;
  uint32_t resource_id;
  PixelPoint position;  // from the gauge's origin, never from the parent's
  uint32_t reserved_10[2];
  PixelPoint offset;  // a sprite's centre of turn; (0, 0) otherwise
  GaugeHeader* gauge;
  uint32_t reserved_24;
  ElementHeader** children;
  FailureRecord* failures;
  uint32_t image_flags;
  uint32_t reserved_34[2];
};

// The host's record of a loaded bitmap, as far as modules may read it.
struct LoadedImage {
  uint32_t host_word;
  int32_t width;
  int32_t height;
};

struct StaticImageElement {
  ElementHeader header;
  LoadedImage* image;  // filled by install_elements
  uint32_t reserved_40[4];
};

struct StringElement {
  ElementHeader header;
  ModuleVariable variables[3];
  uint32_t reserved_90[9];
  StringCallback callback;
  char* text;  // the host's buffer, set before the first callback
  uint32_t reserved_bc;
  int32_t width;
  int32_t height;
  uint32_t reserved_c8[2];
  uint32_t foreground_color;
  uint32_t background_color;
  uint32_t highlight_color;
  uint32_t reserved_dc[7];
  char font_name[font_name_size];  // zero-padded
  uint32_t font_weight;
  uint32_t font_charset;
  uint32_t draw_flags;
  uint32_t max_length;
  uint32_t reserved_128[4];
};

struct SliderElement {
  ElementHeader header;
  ModuleVariable x_variable;
  ValueCallback x_callback;
  double x_scale;
  uint32_t reserved_64;
  ModuleVariable y_variable;
  ValueCallback y_callback;
  double y_scale;
  uint32_t reserved_90;
  uint32_t reserved_94[5];
};

struct IconElement {
  ElementHeader header;
  ModuleVariable variable;
  ValueCallback callback;
  uint32_t reserved_5c[5];
  uint32_t image_count;
  uint32_t reserved_74[5];
};

struct SpriteElement {
  ElementHeader header;
  ModuleVariable x_variable;
  ValueCallback x_callback;
  double x_scale;
  ModuleVariable y_variable;
  ValueCallback y_callback;
  double y_scale;
  ModuleVariable rotation_variable;
  ValueCallback rotation_callback;
  double rotation_scale;
  float texture_scale_x;
  float texture_scale_y;
  uint32_t reserved_bc[33];
};

// ---------------------------------------------------------------------------
// Mouse areas.

enum MouseRectKind : uint32_t {
  end_of_list = 0,
  parent_rect = 1,
  child_rect = 2,
  end_of_parent = 3,
};

inline constexpr int32_t no_cursor = -1;
inline constexpr int32_t hand_cursor = 5;
inline constexpr uint32_t left_single_click = 0x20000000;
inline constexpr uint32_t left_drag = 0x00800000;

struct Box {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

struct MouseRect {
  uint32_t rect_kind;
  Box box;  // relative to the enclosing parent's box
  int32_t cursor;
  uint32_t help_id;
  uint32_t event_mask;
  uint32_t reserved_20;
  MouseCallback callback;
  uint32_t reserved_28;
};

#pragma pack(pop)

// ---------------------------------------------------------------------------
// The layout, pinned. Offsets are bytes from each record's start.

static_assert(sizeof(PixelPoint) == 8);
static_assert(sizeof(ModuleVariable) == 28);
static_assert(offsetof(ModuleVariable, token) == 0x00);
static_assert(offsetof(ModuleVariable, value) == 0x0C);
static_assert(sizeof(FailureRecord) == 12);

static_assert(sizeof(HostServices) == 0xA4);
static_assert(offsetof(HostServices, query_elements) == 0x60);
static_assert(offsetof(HostServices, install_elements) == 0x64);
static_assert(offsetof(HostServices, initialize_elements) == 0x68);
static_assert(offsetof(HostServices, update_elements) == 0x6C);
static_assert(offsetof(HostServices, generate_elements) == 0x70);
static_assert(offsetof(HostServices, draw_elements) == 0x74);
static_assert(offsetof(HostServices, kill_elements) == 0x7C);
static_assert(offsetof(HostServices, install_mouse_areas) == 0x80);
static_assert(offsetof(HostServices, register_mouse_areas) == 0x84);
static_assert(offsetof(HostServices, unregister_mouse_areas) == 0x88);
static_assert(offsetof(HostServices, send_event) == 0x90);
static_assert(offsetof(HostServices, read_variable) == 0xA0);

static_assert(sizeof(ModuleLinkage) == 32);
static_assert(offsetof(ModuleLinkage, module_id) == 0x00);
static_assert(offsetof(ModuleLinkage, load_routine) == 0x04);
static_assert(offsetof(ModuleLinkage, unload_routine) == 0x08);
static_assert(offsetof(ModuleLinkage, gauges) == 0x18);

static_assert(sizeof(ImportTable) == 16);
static_assert(offsetof(ImportTable, import_id) == 0x00);
static_assert(offsetof(ImportTable, services) == 0x04);

static_assert(sizeof(GaugeHeader) == 88);
static_assert(offsetof(GaugeHeader, header_version) == 0x00);
static_assert(offsetof(GaugeHeader, name) == 0x04);
static_assert(offsetof(GaugeHeader, elements) == 0x08);
static_assert(offsetof(GaugeHeader, gauge_query) == 0x0C);
static_assert(offsetof(GaugeHeader, gauge_install) == 0x10);
static_assert(offsetof(GaugeHeader, gauge_initialize) == 0x14);
static_assert(offsetof(GaugeHeader, gauge_update) == 0x18);
static_assert(offsetof(GaugeHeader, gauge_generate) == 0x1C);
static_assert(offsetof(GaugeHeader, gauge_draw) == 0x20);
static_assert(offsetof(GaugeHeader, gauge_kill) == 0x24);
static_assert(offsetof(GaugeHeader, nominal_width) == 0x2C);

static_assert(sizeof(ElementHeader) == 0x3C);
static_assert(offsetof(ElementHeader, kind) == 0x00);
static_assert(offsetof(ElementHeader, resource_id) == 0x04);
static_assert(offsetof(ElementHeader, position) == 0x08);
static_assert(offsetof(ElementHeader, offset) == 0x18);
static_assert(offsetof(ElementHeader, gauge) == 0x20);
static_assert(offsetof(ElementHeader, children) == 0x28);
static_assert(offsetof(ElementHeader, failures) == 0x2C);
static_assert(offsetof(ElementHeader, image_flags) == 0x30);

static_assert(sizeof(LoadedImage) == 12);
static_assert(offsetof(LoadedImage, width) == 4);
static_assert(offsetof(LoadedImage, height) == 8);

static_assert(sizeof(StaticImageElement) == 0x50);
static_assert(offsetof(StaticImageElement, image) == 0x3C);

static_assert(sizeof(StringElement) == 0x138);
static_assert(offsetof(StringElement, variables) == 0x3C);
static_assert(offsetof(StringElement, variables) + sizeof(ModuleVariable) == 0x58);
static_assert(offsetof(StringElement, variables) + 2 * sizeof(ModuleVariable) == 0x74);
static_assert(offsetof(StringElement, callback) == 0xB4);
static_assert(offsetof(StringElement, text) == 0xB8);
static_assert(offsetof(StringElement, width) == 0xC0);
static_assert(offsetof(StringElement, height) == 0xC4);
static_assert(offsetof(StringElement, foreground_color) == 0xD0);
static_assert(offsetof(StringElement, background_color) == 0xD4);
static_assert(offsetof(StringElement, highlight_color) == 0xD8);
static_assert(offsetof(StringElement, font_name) == 0xF8);
static_assert(offsetof(StringElement, font_weight) == 0x118);
static_assert(offsetof(StringElement, font_charset) == 0x11C);
static_assert(offsetof(StringElement, draw_flags) == 0x120);
static_assert(offsetof(StringElement, max_length) == 0x124);

static_assert(sizeof(SliderElement) == 0xA8);
static_assert(offsetof(SliderElement, x_variable) == 0x3C);
static_assert(offsetof(SliderElement, x_callback) == 0x58);
static_assert(offsetof(SliderElement, x_scale) == 0x5C);
static_assert(offsetof(SliderElement, y_variable) == 0x68);
static_assert(offsetof(SliderElement, y_callback) == 0x84);
static_assert(offsetof(SliderElement, y_scale) == 0x88);

static_assert(sizeof(IconElement) == 0x88);
static_assert(offsetof(IconElement, variable) == 0x3C);
static_assert(offsetof(IconElement, callback) == 0x58);
static_assert(offsetof(IconElement, image_count) == 0x70);

static_assert(sizeof(SpriteElement) == 0x140);
static_assert(offsetof(SpriteElement, x_variable) == 0x3C);
static_assert(offsetof(SpriteElement, x_callback) == 0x58);
static_assert(offsetof(SpriteElement, x_scale) == 0x5C);
static_assert(offsetof(SpriteElement, y_variable) == 0x64);
static_assert(offsetof(SpriteElement, y_callback) == 0x80);
static_assert(offsetof(SpriteElement, y_scale) == 0x84);
static_assert(offsetof(SpriteElement, rotation_variable) == 0x8C);
static_assert(offsetof(SpriteElement, rotation_callback) == 0xA8);
static_assert(offsetof(SpriteElement, rotation_scale) == 0xAC);
static_assert(offsetof(SpriteElement, texture_scale_x) == 0xB4);
static_assert(offsetof(SpriteElement, texture_scale_y) == 0xB8);

static_assert(sizeof(Box) == 16);
static_assert(sizeof(MouseRect) == 44);
static_assert(offsetof(MouseRect, rect_kind) == 0x00);
static_assert(offsetof(MouseRect, box) == 0x04);
static_assert(offsetof(MouseRect, cursor) == 0x14);
static_assert(offsetof(MouseRect, help_id) == 0x18);
static_assert(offsetof(MouseRect, event_mask) == 0x1C);
static_assert(offsetof(MouseRect, callback) == 0x24);
