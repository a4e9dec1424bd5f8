/*
 * Looks up a per-thread table of four slots by format address and zone, and runs the time
 * conversion only when the slot holds another second. A new pair takes the slot at `next`, which
 * goes round the table.
 */
#include "common/time_text.h"

#include <array>

namespace common {

const std::string& TimeText(std::time_t secs, TimeZone zone, const char* format) {
  struct Entry {
    const char* format = nullptr;
    TimeZone zone = TimeZone::kLocal;
    std::time_t secs = -1;
    std::string text;
  };
  // A handful of formats are in use; the least recently made entry gives way.
  thread_local std::array<Entry, 4> cache;
  thread_local size_t next = 0;
  Entry* slot = nullptr;
  for (Entry& e : cache) {
    if (e.format == format && e.zone == zone) slot = &e;
  }
  if (slot == nullptr) {
    slot = &cache[next];
    next = (next + 1) % cache.size();
    slot->format = format;
    slot->zone = zone;
    slot->secs = -1;
  }
  if (slot->secs != secs) {
    std::tm tm{};
    if (zone == TimeZone::kUtc) {
      gmtime_r(&secs, &tm);
    } else {
      localtime_r(&secs, &tm);
    }
    char buf[64];
    // strftime returns 0 when the text and its terminator exceed the buffer, so a text of 64
    // characters or more is stored as empty.
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    slot->text.assign(buf, n);
    slot->secs = secs;
  }
  return slot->text;
}

}  // namespace common
