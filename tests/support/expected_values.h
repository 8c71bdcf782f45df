// Cells of the expected-values files as the snapshot stores them.
#pragma once

#include "expected_files.h"
#include "snapshot/values.h"

namespace quillfeed::testing {

// An expected cell as the snapshot stores it.
inline snapshot::Value expected_value(const nlohmann::json& v) {
  if (v.is_null()) return {};
  if (v.is_boolean()) return snapshot::clean(v.get<bool>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  snapshot::Bytes bytes;
  std::string hex = v.at("hex");
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return snapshot::clean(std::move(bytes));
}

}  // namespace quillfeed::testing
