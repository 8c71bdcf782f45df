// The expected-values files that jetforge writes beside each .mdb
// (FILE.expected.jsonl), and their cells as the snapshot stores them.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "snapshot/values.h"

namespace quillfeed::testing {

// One table of an expected-values file: its columns and rows as JSON arrays.
struct ExpectedTable {
  std::vector<std::string> columns;
  std::vector<nlohmann::json> rows;
};

inline std::map<std::string, ExpectedTable> read_expected(const std::filesystem::path& file) {
  std::map<std::string, ExpectedTable> tables;
  std::ifstream in(file);
  std::string line, current;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    if (j.is_object()) {
      current = j["table"];
      tables[current].columns = j["columns"].get<std::vector<std::string>>();
    } else {
      tables[current].rows.push_back(std::move(j));
    }
  }
  return tables;
}

// An expected cell as the snapshot stores it.
inline reader::Value expected_value(const nlohmann::json& v) {
  if (v.is_null()) return {};
  if (v.is_boolean()) return reader::clean(v.get<bool>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  reader::Bytes bytes;
  std::string hex = v.at("hex");
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return reader::clean(std::move(bytes));
}

}  // namespace quillfeed::testing
