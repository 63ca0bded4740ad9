/*
 * Formats a time point as UTC text, floored to whole seconds and then split into calendar day and
 * time of day.
 */
#include "core/timefmt.hpp"

#include <cstdio>

namespace qv {

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  // Flooring, not truncation, keeps secs - day from going negative for times before the epoch.
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

}  // namespace qv
