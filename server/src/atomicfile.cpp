/*
 * Splits text at each LF into right-trimmed records, skips blank and '#' lines while still
 * numbering every line from 1, and stops at the first record whose callback fails.
 */
#include "server/atomicfile.h"

#include "vexl/text.h"

namespace vexl {

Error ForEachRecord(std::string_view text,
                    const std::function<Error(std::string_view line, std::size_t number)>& record) {
  std::size_t number = 0, start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = TrimRight(text.substr(start, lf - start));
    start = lf + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;
    if (Error e = record(line, number); e.failed()) return e;
  }
  return Error::Ok();
}

}  // namespace vexl
