/*
 * Compares two RGB pictures in one pass, taking a pixel's worst channel as its difference, while a
 * copy of the stored picture is turned into the marked one.
 */
#include "picture_check.h"

#include <algorithm>
#include <cstdlib>

namespace host {
namespace {

constexpr size_t channels = 3;
// The stored picture shows through at a quarter of its brightness, so that the
// differing pixels stand out wherever they lie.
constexpr int dimming = 4;
constexpr Colour marking{255, 0, 0};

}  // namespace

PictureDifference compare_pictures(const Picture& stored, const Picture& shown, int tolerance) {
  PictureDifference difference;
  difference.marked = stored;
  std::vector<uint8_t>& marked = difference.marked.rgb;
  // Stops at the end of the shorter picture and takes whole pixels only, so neither buffer is read
  // past its end.
  for (size_t at = 0; at + channels <= marked.size() && at + channels <= shown.rgb.size(); at += channels) {
    int pixel_largest = 0;
    for (size_t channel = 0; channel < channels; ++channel)
      pixel_largest = std::max(pixel_largest, std::abs(int{stored.rgb[at + channel]} - int{shown.rgb[at + channel]}));
    difference.largest = std::max(difference.largest, pixel_largest);
    // Stored (100, 100, 100) against shown (100, 110, 97) differs by 10: tolerance 10 accepts the
    // pixel and dims it to (25, 25, 25), tolerance 9 counts it and paints it red.
    if (pixel_largest > tolerance) {
      ++difference.differing_pixels;
      marked[at] = marking.red;
      marked[at + 1] = marking.green;
      marked[at + 2] = marking.blue;
    } else {
      for (size_t channel = 0; channel < channels; ++channel) marked[at + channel] /= dimming;
    }
  }
  return difference;
}

std::string actual_picture_path(const std::string& stored) { return stored + ".actual.png"; }
std::string difference_picture_path(const std::string& stored) { return stored + ".diff.png"; }

}  // namespace host
