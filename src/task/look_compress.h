// Compressing to a look instead of a fixed quality: per picture, the fewest
// bytes whose distance from the original (butteraugli's 3-norm, measured by
// look::Distance against the decoded original) meets a target. Only our own
// front ends ask for it, through the listing service; the contract's
// Compress keeps its fixed settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"

namespace zem::task {

// The named looks of the front ends. Standard is the fixed settings; the
// others are distances, set from the corpus (see kHighDistance…).
enum class LookName { Standard, High, Balanced, Small };
// The distances of the named looks: Balanced is what the fixed settings give
// an average corpus photo, High what quality 80 to 85 gives it, Small what 50
// to 55 gives it (bench_look_sample).
inline constexpr double kHighDistance = 0.9;
inline constexpr double kBalancedDistance = 1.4;
inline constexpr double kSmallDistance = 1.65;
// The distance of a named look; 0 for Standard.
double DistanceOf(LookName name);
// A distance a front end may ask for: a number in this range.
inline constexpr double kMinLookDistance = 0.3;
inline constexpr double kMaxLookDistance = 6.0;

// What a search made, for the record and the log.
struct LookOutcome {
  double distance = 0;  // measured, of the result kept
  int quality = 0;      // the encoder's setting it was made at
  int tries = 0;        // encodes (each measured)
  int64_t bytes = 0;
};

// "LOOK_NOT_REACHED: …": no try both met the target and was smaller than the
// original. The original is kept as it is.
inline constexpr const char* kLookNotReached = "LOOK_NOT_REACHED";
Error errorLookNotReached(double target);
// "LOOK_NOT_MEASURED: …": the original cannot be decoded to be measured
// against (damaged data), so no look can be promised; nothing is made.
inline constexpr const char* kLookNotMeasured = "LOOK_NOT_MEASURED";

// The JPEG at `in` encoded by cjpeg-mod at the quality whose result meets
// `target` with the fewest bytes of those tried, written to `out` (XMP and the
// EXIF thumbnail removed, as the fixed settings do). `originalSize`: a result
// must be smaller.
Result<LookOutcome> CompressJpegToLook(const std::string& in, const std::string& out, double target,
                                       int64_t originalSize);

// The JPEG quality tried first for `target` on an average photo, and the
// ladder searched.
int FirstJpegQuality(double target);
inline constexpr int kJpegLookLowest = 20;
inline constexpr int kJpegLookHighest = 95;

// The JPEG or PNG at `in` converted to lossy WebP by cwebp at the quality
// whose result meets `target` with the fewest bytes of those tried, written
// to `out`. `originalSize`: a result must be smaller.
Result<LookOutcome> CompressWebpToLook(const std::string& in, const std::string& out, double target,
                                       int64_t originalSize);
int FirstWebpQuality(double target);

// The PNG at `in` quantised by our pngquant-mod at the candidate (colours and
// dithering, pinned by its switches) whose result meets `target` with the
// fewest bytes of those tried, recompressed as the fixed settings do, written
// to `out`. The steps of the search are the candidates, 0 the fewest colours
// undithered.
Result<LookOutcome> CompressPngToLook(const std::string& in, const std::string& out, double target,
                                      int64_t originalSize);
int FirstPngStep(double target);
inline constexpr int kWebpLookLowest = 10;
inline constexpr int kWebpLookHighest = 98;

}  // namespace zem::task
