#include "jetforge/jetforge.h"

namespace jetforge {

std::vector<std::filesystem::path> sample_company(const std::filesystem::path&,
                                                  const CompanyOptions&) {
  throw Error("not yet");
}

}  // namespace jetforge
