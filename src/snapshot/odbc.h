// A read-only connection to one Access file through the ODBC driver manager.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "jetcask/jetcask.h"
#include "snapshot/values.h"

namespace quillfeed::snapshot {

// The driver names tried, in order.
inline constexpr const char* ODBC_DRIVERS[] = {"Microsoft Access Driver (*.mdb, *.accdb)",
                                               "Microsoft Access Driver (*.mdb)"};

// Owns an environment and a connection handle; both are released when it goes.
class OdbcConnection {
 public:
  // Connects read-only with autocommit; null when the driver manager cannot be
  // used or the driver does not open the file.
  static std::unique_ptr<OdbcConnection> open(const std::string& connection_string);
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Runs "SELECT * FROM [table]" and hands the column names and every row,
  // cleaned, to the sink. A value the driver refuses to hand over is null
  // and a row it refuses to fetch is left out, each counted in `refused`
  // with the driver's diagnostics; a second refused fetch in a row and every
  // other failure throw std::runtime_error with the diagnostics.
  void scan(const std::string& table, RowSink& sink, jetcask::DamageSummary* refused = nullptr);

 private:
  OdbcConnection() = default;
  void* env_ = nullptr;
  void* dbc_ = nullptr;
  bool connected_ = false;
};

// A read-only, autocommit ODBC connection to the file through one of the two
// Access driver names, or null when neither connects.
std::unique_ptr<OdbcConnection> odbc(const std::filesystem::path& file);

// Whether the driver manager lists one of the two Access driver names: the
// engine a file would be read by, asked without opening any file. Asked of
// the system once per process.
bool odbc_installed();

}  // namespace quillfeed::snapshot
