// Packet capture on Windows comes with the WinDivert driver, which this build
// does not load yet: opening a handle fails with a plain reason, and the
// service reports it in capture_error like any other capture failure.
#include "capture/capture.hpp"

namespace qv {

Result<std::unique_ptr<CaptureHandle>> openCaptureHandle(const CaptureSpec&) {
  return Error{"packet capture is not available in this build"};
}

}  // namespace qv
