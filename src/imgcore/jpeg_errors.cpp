#include "imgcore/jpeg_errors.h"

// clang-format off
#include <jerror.h>
// clang-format on

namespace zem::img {
namespace {

[[noreturn]] void Stop(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (e->stopped != nullptr) *e->stopped = e->stoppedAs;
  std::longjmp(*e->jump, 1);
}

void ErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  Stop(cinfo);
}

void EmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (e->damage == OnDamage::Stops && IsJpegDamage(cinfo->err->msg_code)) ErrorExit(cinfo);
  cinfo->err->num_warnings++;
}

void OutputMessage(j_common_ptr) {}

void ScanLimit(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxJpegScans) return;
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  std::snprintf(e->message, sizeof e->message, "too many scans (more than %d)", kMaxJpegScans);
  Stop(cinfo);
}

}  // namespace

jpeg_error_mgr* InitJpegErrors(JpegErrors& e, std::jmp_buf* jump, OnDamage damage, int* stopped, int stoppedAs) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = ErrorExit;
  e.pub.emit_message = EmitMessage;
  e.pub.output_message = OutputMessage;
  e.jump = jump;
  e.damage = damage;
  e.stopped = stopped;
  e.stoppedAs = stoppedAs;
  e.message[0] = '\0';
  return &e.pub;
}

bool IsJpegDamage(int msgCode) {
  switch (msgCode) {
    case JWRN_JPEG_EOF:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
      return true;
    default:
      return false;
  }
}

void InitJpegScanLimit(jpeg_progress_mgr& monitor) {
  monitor = jpeg_progress_mgr{};
  monitor.progress_monitor = ScanLimit;
}

}  // namespace zem::img
