// Path-information texts from a peer: parsing never fails, and what is
// parsed joins and parses back to itself.
#include <cstdlib>

#include "vexl/pathinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vexl::TQXPathInfo info;
  info.Parse(text);
  vexl::TQXPathInfo again;
  again.Parse(info.Join());
  if (!(again == info)) std::abort();
  vexl::DosAgeToLocalTime(info.Age);
  return 0;
}
