// The expected-values files that jetforge writes beside each .mdb
// (FILE.expected.jsonl): per table a line {"table": NAME, "columns": [...]},
// then one JSON array per row.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

}  // namespace quillfeed::testing
