// Writing the accounts file: owner-only, synced, renamed into place.
#include "server/accounts.h"
#include "server/atomicfile.h"

namespace vexl {

Error Accounts::Save(const std::string& path) const {
  return ReplaceFileAtomically(path, Text()).Context("saving the accounts");
}

}  // namespace vexl
