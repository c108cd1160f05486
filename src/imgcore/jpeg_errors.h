// The one libjpeg error layer of the service: every decoder and encoder
// object it makes (the image decoders, the JPEG scaler's decoder and
// encoder) reports through a JpegErrors.
//
// libjpeg ends a fatal error in error_exit, which must not return; ours
// records the text and longjmps back into the caller's setjmp island. An
// island holds no C++ object with a destructor and touches nothing after the
// jump but state that lives outside its frame.
//
// Damaged picture data is not fatal to libjpeg: it warns (data that ends
// early, a bad Huffman code, a marker inside the scan) and fills in the rest
// grey. What that means depends on who asked, so the policy is given with
// the manager, not chosen by two layers:
// - DamageStops: the image decoders. Their callers ask whether a picture is
//   whole (dimensions that decode every pixel, the pixels a PNG is made of),
//   and a grey-filled picture passed on as sound would be a wrong answer.
// - DamageCounts: the JPEG scaler. A thumbnail or a resize of a photo cut
//   short is still the picture the user has, and the best one can make of it;
//   the warnings are counted and the output is made as libjpeg completes it.
// Other warnings (an unknown JFIF revision, stray bytes between markers) and
// trace messages never stop anything, and nothing is written to standard
// error, which belongs to the service's log.
#pragma once

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "imgcore/decode_limit.h"

namespace zem::img {

enum class OnDamage { Stops, Counts };

// Plain data, so that the libjpeg structs it sits beside can be cleared as
// a whole; InitJpegErrors sets every field.
struct JpegErrors {
  jpeg_error_mgr pub;  // first, so that cinfo->err converts back
  std::jmp_buf* jump;
  OnDamage damage;
  // When several objects share one island, each records here, on stopping,
  // which of them it was (`stopped` may be null).
  int* stopped;
  int stoppedAs;
  char message[JMSG_LENGTH_MAX];  // the text of the error that stopped it
};

// Prepares `e` and returns what goes into cinfo->err.
jpeg_error_mgr* InitJpegErrors(JpegErrors& e, std::jmp_buf* jump, OnDamage damage, int* stopped = nullptr,
                               int stoppedAs = 0);

// Whether libjpeg's warning `msgCode` means the picture's data is damaged.
bool IsJpegDamage(int msgCode);

// Stops a decode whose scan count passes kMaxJpegScans with the text "too many
// scans (more than 500)". Give it to a decompress object as its progress
// monitor (cinfo->progress = &monitor).
void InitJpegScanLimit(jpeg_progress_mgr& monitor);

}  // namespace zem::img
