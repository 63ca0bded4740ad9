#pragma once
// What only the Linux capture can tell: libpcap's own counters.
#include <optional>

#include "capture/capture.hpp"

namespace qv {

struct PcapCounters {
  unsigned received = 0;          // packets that passed the filter
  unsigned dropped = 0;           // dropped for lack of buffer room
  unsigned interfaceDropped = 0;  // dropped by the interfaces
};

// The counters of a handle opened by openCaptureHandle on Linux; nothing for
// any other handle or when libpcap cannot say.
std::optional<PcapCounters> pcapCounters(CaptureHandle& handle);

}  // namespace qv
