// The payload jobs in a build without the library's payload stages.
#include "server/jobs.h"

namespace vexl {

bool PayloadJobsAvailable() { return false; }

Error RunPayloadJob(const FileStore&, const PayloadJobRequest&, const std::function<void(const std::string&)>&) {
  return Error::Fail("this server is built without the payload stages");
}

}  // namespace vexl
