// What a gauge shows: its element tree drawn into an RGB picture the size of the
// background bitmap, and that picture to and from PNG files.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "gauge_runtime.h"
#include "picture.h"

namespace host {

// The font files renders have read, each read once: whatever renders a gauge again
// and again (a session, the engine) keeps one, since reading the fonts cost more
// than drawing a small gauge.
class FontShelf {
 public:
  FontShelf();
  ~FontShelf();
  FontShelf(const FontShelf&) = delete;
  FontShelf& operator=(const FontShelf&) = delete;

 private:
  struct Files;
  std::unique_ptr<Files> files_;
  friend std::expected<Picture, std::string> render(const GaugeRuntime& panel, FontShelf& fonts);
};

// Draws every element in drawing order, clipped to the background's bitmap.
// Fails when the gauge has no background bitmap or a string cell's font file
// cannot be read.
std::expected<Picture, std::string> render(const GaugeRuntime& panel);
std::expected<Picture, std::string> render(const GaugeRuntime& panel, FontShelf& fonts);

// Errors name the file.
std::expected<void, std::string> write_png(const Picture& picture, const std::string& path);
std::expected<Picture, std::string> read_png(const std::string& path);

}  // namespace host
